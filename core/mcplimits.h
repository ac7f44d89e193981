#ifndef MCPLIMITS_H
#define MCPLIMITS_H

#include <QtGlobal>

namespace TextLorvaneMcpProtocolCore {

/*!
    \brief The defaults of the limits every transport shares.

    Each transport has the same setter for the same concept, and starts with
    the value given here. A setter refuses a size or count below 1 with a
    warning in its library's logging category and keeps the value it had.
*/
class McpLimits
{
public:
    /*! Largest message, in bytes, a transport accepts from its peer: 64 MiB.
        On stdio it bounds one line, on an event stream one event, on HTTP one
        request or answer body. */
    static constexpr qint64 DefaultMaximumMessageSize = 64 * 1024 * 1024;

    //! Not constructible: a holder of constants.
    McpLimits() = delete;
};

} // namespace TextLorvaneMcpProtocolCore

#endif // MCPLIMITS_H
