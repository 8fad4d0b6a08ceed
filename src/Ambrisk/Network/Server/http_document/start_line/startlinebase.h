// The first line of an HTTP message: its text and the protocol version.
#pragma once

#include <QString>

class StartLineBase
{
public:
    StartLineBase() = default;
    virtual ~StartLineBase() = default;

    // Fills the fields from the line's text; bad text gives a warning, never an exception.
    virtual void parse();
    // Rebuilds the line's text from the fields.
    virtual void generate();

    QString value() const { return _value; }
    void setValue(QString const& value) { _value = value; }
    QString httpVersion() const { return _http_version; }
    void setHttpVersion(QString const& httpVersion) { _http_version = httpVersion; }

protected:
    QString _value;
    QString _http_version;
};
