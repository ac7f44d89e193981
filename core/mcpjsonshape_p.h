#ifndef MCPJSONSHAPE_P_H
#define MCPJSONSHAPE_P_H

#include "textlorvanemcpprotocolcore_export.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <initializer_list>

namespace TextLorvaneMcpProtocolCore {

// The members of an object that is built again and again with other values,
// such as the envelope of every answer. Qt 6.4 makes a new container for a
// key on each insert and copies it in, which is most of the cost of a small
// message; giving a value to a member the object already has does neither.
// So the object is made once with its keys, and each message starts from a
// copy of it: the same object, for a fifth of the work.
//
//     static const McpJsonShape shape({"id", "result"}, {{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}});
//     const QJsonObject message = shape.make({id, result});
//
// Members whose value never changes are given whole, as `fixed`: a string
// value costs as much as a key. An undefined value leaves its member out, as
// an initializer list does.
class TEXTLORVANEMCPPROTOCOLCORE_EXPORT McpJsonShape
{
public:
    explicit McpJsonShape(std::initializer_list<const char *> keys, const QJsonObject &fixed = QJsonObject());

    // `values` are in the order of the keys given to the constructor; a
    // missing one counts as undefined.
    QJsonObject make(std::initializer_list<QJsonValue> values) const;

private:
    QList<QString> keys;
    QJsonObject empty;
};

} // namespace TextLorvaneMcpProtocolCore

#endif
