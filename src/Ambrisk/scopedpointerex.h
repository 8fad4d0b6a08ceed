// QScopedPointer whose access throws instead of dereferencing null.
#pragma once

#include "Ambrisk/exceptiontext.h"

#include <QScopedPointer>

// Owns one T as QScopedPointer does, but data() and operator-> raise an ExceptionText error for
// null instead of returning it. Both hide the base functions rather than override them, so a call
// through a QScopedPointer<T> reference skips the check.
template <class T>
class ScopedPointerEx : public QScopedPointer<T>
{
public:
    explicit ScopedPointerEx(T* p = nullptr) : QScopedPointer<T>(p) {}

    T* data() const
    {
        T* p = QScopedPointer<T>::data();
        if (!p)
            ExceptionText::raise(QStringLiteral("ScopedPointerEx: inline T * data() const"), 17,
                                 QStringLiteral("Pointer is null!"));
        return p;
    }

    T* operator->() const
    {
        T* p = QScopedPointer<T>::data();
        if (!p)
            ExceptionText::raise(QStringLiteral("ScopedPointerEx: inline T *QScopedPointer::operator->() const"), 41,
                                 QStringLiteral("Pointer is null!"));
        return p;
    }
};
