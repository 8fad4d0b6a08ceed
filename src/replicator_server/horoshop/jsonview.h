// A JSON value read in place from its text: the text is checked once, then walked member by member and element
// by element without being built; only the parts asked for are built, one at a time. A large answer thus costs
// little more than its bytes.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QJsonValue>
#include <QString>

#include <functional>

class JsonView
{
public:
    // No value.
    JsonView() = default;
    // The text as one JSON object or array, white space around it allowed; no value when Qt's parser would refuse
    // it.
    static JsonView parse(QByteArray const& text);

    bool isValid() const { return m_begin < m_end; }
    bool isObject() const { return first() == '{'; }
    bool isArray() const { return first() == '['; }
    bool isString() const { return first() == '"'; }
    bool isNumber() const;

    // The value of an object's member, the last one when the name repeats (as Qt's parser keeps it); no value
    // when there is none or this is no object.
    JsonView member(QString const& name) const;
    // The elements of an array, in their order.
    void forEachElement(std::function<void(JsonView const& element)> const& visit) const;

    // The value built as Qt's JSON value; meant for the small parts of a large text.
    QJsonValue toValue() const;
    // A string's text; empty for other values.
    QString toString() const;
    // The value's JSON text as it came.
    QByteArray text() const { return QByteArray(data(), size()); }
    const char* data() const { return m_text.constData() + m_begin; }
    int size() const { return m_end - m_begin; }

    // `text` with the value of every member whose name holds one of `words` (lower case; names are compared in
    // any case) written as "***", and then cut to at most `maxBytes` (all of it when negative) at a character's
    // start. The text need not be valid JSON: a secret is masked also when its string never ends.
    static QByteArray masked(QByteArray const& text, QByteArrayList const& words, int maxBytes = -1);

private:
    JsonView(QByteArray const& text, int begin, int end) : m_text(text), m_begin(begin), m_end(end) {}
    char first() const { return isValid() ? m_text.at(m_begin) : '\0'; }
    // Calls `visit` with the range of the name (inside its quotes; empty for an array's element) and the value of
    // each member or element.
    void walk(std::function<void(int nameBegin, int nameEnd, JsonView const& value)> const& visit) const;

    QByteArray m_text;
    int m_begin = 0;
    int m_end = 0;
};
