// QSharedPointer whose access throws instead of dereferencing null.
#pragma once

#include "Ambrisk/exceptiontext.h"

#include <QSharedPointer>

// Shares one T as QSharedPointer does, with data() and operator-> raising an ExceptionText error
// for null. Like the base functions they hide, they are not virtual, so access through a
// QSharedPointer<T> reference is unchecked.
template <class T>
class SharedPointerEx : public QSharedPointer<T>
{
public:
    using QSharedPointer<T>::QSharedPointer;
    SharedPointerEx() = default;
    SharedPointerEx(QSharedPointer<T> const& other) : QSharedPointer<T>(other) {}
    // An expired weak pointer gives a null pointer here; the error comes only at the first access,
    // not at construction.
    SharedPointerEx(QWeakPointer<T> const& other) : QSharedPointer<T>(other.toStrongRef()) {}

    T* data() const
    {
        T* p = QSharedPointer<T>::data();
        if (!p)
            ExceptionText::raise(QStringLiteral("SharedPointerEx: inline T * data() const"), 24,
                                 QStringLiteral("Pointer is null!"));
        return p;
    }

    T* operator->() const
    {
        T* p = QSharedPointer<T>::data();
        if (!p)
            ExceptionText::raise(QStringLiteral("SharedPointerEx: inline T *QSharedPointer::operator->() const"), 48,
                                 QStringLiteral("Pointer is null!"));
        return p;
    }
};
