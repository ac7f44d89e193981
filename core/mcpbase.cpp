#include "mcpbase.h"

namespace TextLorvaneMcpProtocolCore {

/*!
    \class TextLorvaneMcpProtocolCore::McpBase
    \brief Base of every transport: start with connection(), stop(), send(),
    and report through started(), finished(), received() and error().
*/

McpBase::McpBase(QObject *parent)
    : QObject(parent)
{
}

McpBase::~McpBase() = default;

void McpBase::connection() { }

void McpBase::stop() { }

void McpBase::send(const QJsonObject &message)
{
    Q_UNUSED(message);
}

} // namespace TextLorvaneMcpProtocolCore
