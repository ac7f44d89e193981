/*
 * Prepares a template object once, then builds each message by copying it and filling its null
 * members by position.
 */
#include "mcpjsonshape_p.h"

namespace TextLorvaneMcpProtocolCore {

McpJsonShape::McpJsonShape(std::initializer_list<const char *> names, const QJsonObject &fixed)
    : empty(fixed)
{
    keys.reserve(qsizetype(names.size()));
    for (const char *name : names) {
        keys.append(QString::fromLatin1(name));
        empty.insert(keys.constLast(), QJsonValue::Null);
    }
}

QJsonObject McpJsonShape::make(std::initializer_list<QJsonValue> values) const
{
    QJsonObject object = empty;
    auto value = values.begin();
    for (const QString &key : keys) {
        // With keys id and result, make({7}) sets id and removes result, whose placeholder would
        // otherwise stay as null; surplus values are ignored.
        if (value == values.end() || value->isUndefined())
            object.remove(key);
        else
            object[key] = *value;
        if (value != values.end())
            ++value;
    }
    return object;
}

} // namespace TextLorvaneMcpProtocolCore
