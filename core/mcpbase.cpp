/*
 * Gives the transport's virtual slots empty defaults, so the base class emits no signals by
 * itself.
 */
#include "mcpbase.h"

namespace TextLorvaneMcpProtocolCore {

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
