#include "fixtures.h"

#include "mcpprotocolserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <memory>

namespace {

// A 1x1 red PNG.
QByteArray pngImage()
{
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
}

// A WAV file of one silent 8-bit sample at 8 kHz.
QByteArray wavAudio()
{
    QByteArray wav;
    const auto u32 = [&wav](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    const auto u16 = [&wav](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav += "RIFF";
    u32(37);
    wav += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(8000); u32(8000); u16(1); u16(8);
    wav += "data";
    u32(1);
    wav += char(0x80);
    return wav;
}

QJsonObject noArguments()
{
    return {{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), QJsonObject()}};
}

QJsonObject tool(const QString &name, const QString &description, const QJsonObject &schema = noArguments())
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("description"), description},
            {QStringLiteral("inputSchema"), schema}};
}

QJsonObject stringArgument(const QString &name, const QString &description)
{
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"),
             QJsonObject{{name, QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                            {QStringLiteral("description"), description}}}}},
            {QStringLiteral("required"), QJsonArray{name}}};
}

QJsonObject userMessage(const QJsonObject &content)
{
    return {{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), content}};
}

QJsonObject textBlock(const QString &text)
{
    return {{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Runs steps 50 ms apart on the call, then finishes it; stops when the client cancels.
void runSteps(McpToolCall *call, QList<std::function<void(McpToolCall *)>> steps, const QString &answer)
{
    QPointer<McpToolCall> guard(call);
    if (steps.isEmpty()) {
        call->finish(answer);
        return;
    }
    const auto step = steps.takeFirst();
    step(call);
    QTimer::singleShot(50, call, [guard, steps, answer] {
        if (guard && !guard->isDone())
            runSteps(guard, steps, answer);
    });
}

void elicitAndReport(McpToolCall *call, const QJsonObject &params)
{
    QPointer<McpToolCall> guard(call);
    call->elicit(params, [guard](const QJsonObject &result, const QJsonObject &error) {
        if (!guard)
            return;
        if (!error.isEmpty()) {
            guard->finish(McpToolResult::error(QStringLiteral("Elicitation failed: %1")
                                                   .arg(error.value(QLatin1String("message")).toString())));
            return;
        }
        guard->finish(QStringLiteral("Elicitation completed: action=%1, content=%2")
                          .arg(result.value(QLatin1String("action")).toString(),
                               compact(result.value(QLatin1String("content")).toObject())));
    });
}

void installTools(McpProtocolServer *server)
{
    server->addTool(tool(QStringLiteral("test_simple_text"), QStringLiteral("Returns simple text")),
                    [](const QJsonObject &) { return McpToolResult("This is a simple text response for testing."); });
    server->addTool(tool(QStringLiteral("test_image_content"), QStringLiteral("Returns an image")),
                    [](const QJsonObject &) { return McpToolResult().addImage(pngImage(), QStringLiteral("image/png")); });
    server->addTool(tool(QStringLiteral("test_audio_content"), QStringLiteral("Returns audio")),
                    [](const QJsonObject &) { return McpToolResult().addAudio(wavAudio(), QStringLiteral("audio/wav")); });
    server->addTool(tool(QStringLiteral("test_embedded_resource"), QStringLiteral("Returns an embedded resource")),
                    [](const QJsonObject &) {
                        return McpToolResult().addTextResource(QStringLiteral("test://embedded-resource"),
                                                               QStringLiteral("text/plain"),
                                                               QStringLiteral("This is an embedded resource content."));
                    });
    server->addTool(tool(QStringLiteral("test_multiple_content_types"), QStringLiteral("Returns text, image and resource")),
                    [](const QJsonObject &) {
                        return McpToolResult("Multiple content types test:")
                            .addImage(pngImage(), QStringLiteral("image/png"))
                            .addTextResource(QStringLiteral("test://mixed-content-resource"),
                                             QStringLiteral("application/json"),
                                             QStringLiteral("{\"test\":\"data\",\"value\":123}"));
                    });
    server->addTool(tool(QStringLiteral("test_error_handling"), QStringLiteral("Always fails as a tool")),
                    [](const QJsonObject &) {
                        return McpToolResult::error(QStringLiteral("This tool intentionally returns an error for testing"));
                    });
    server->addAsyncTool(tool(QStringLiteral("test_tool_with_logging"), QStringLiteral("Logs while it works")),
                         [](McpToolCall *call) {
                             const auto logStep = [](const char *text) {
                                 return [text](McpToolCall *c) { c->log(QStringLiteral("info"), QString::fromLatin1(text)); };
                             };
                             runSteps(call, {logStep("Tool execution started"), logStep("Tool processing data"),
                                             logStep("Tool execution completed")},
                                      QStringLiteral("Tool with logging executed successfully"));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_tool_with_progress"), QStringLiteral("Reports progress while it works")),
                         [](McpToolCall *call) {
                             const auto progressStep = [](double done) {
                                 return [done](McpToolCall *c) { c->sendProgress(done, 100); };
                             };
                             runSteps(call, {progressStep(0), progressStep(50), progressStep(100)},
                                      QStringLiteral("Tool with progress executed successfully"));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_sampling"), QStringLiteral("Asks the client's model"),
                              stringArgument(QStringLiteral("prompt"), QStringLiteral("The prompt to send to the LLM"))),
                         [](McpToolCall *call) {
                             const QJsonObject params{
                                 {QStringLiteral("messages"),
                                  QJsonArray{userMessage(textBlock(call->arguments().value(QLatin1String("prompt")).toString()))}},
                                 {QStringLiteral("maxTokens"), 100}};
                             QPointer<McpToolCall> guard(call);
                             call->createMessage(params, [guard](const QJsonObject &result, const QJsonObject &error) {
                                 if (!guard)
                                     return;
                                 if (!error.isEmpty())
                                     guard->finish(McpToolResult::error(error.value(QLatin1String("message")).toString()));
                                 else
                                     guard->finish(QStringLiteral("LLM response: %1").arg(
                                         result.value(QLatin1String("content")).toObject().value(QLatin1String("text")).toString()));
                             });
                         });
    server->addAsyncTool(tool(QStringLiteral("test_elicitation"), QStringLiteral("Asks the user"),
                              stringArgument(QStringLiteral("message"), QStringLiteral("The message to show the user"))),
                         [](McpToolCall *call) {
                             const auto field = [](const char *description) {
                                 return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                                    {QStringLiteral("description"), QString::fromLatin1(description)}};
                             };
                             const QJsonObject schema{
                                 {QStringLiteral("type"), QStringLiteral("object")},
                                 {QStringLiteral("properties"), QJsonObject{{QStringLiteral("username"), field("User's response")},
                                                                            {QStringLiteral("email"), field("User's email address")}}},
                                 {QStringLiteral("required"), QJsonArray{QStringLiteral("username"), QStringLiteral("email")}}};
                             QPointer<McpToolCall> guard(call);
                             call->elicit({{QStringLiteral("message"), call->arguments().value(QLatin1String("message"))},
                                           {QStringLiteral("requestedSchema"), schema}},
                                          [guard](const QJsonObject &result, const QJsonObject &error) {
                                              if (!guard)
                                                  return;
                                              if (!error.isEmpty())
                                                  guard->finish(McpToolResult::error(error.value(QLatin1String("message")).toString()));
                                              else
                                                  guard->finish(QStringLiteral("User response: %1").arg(compact(result)));
                                          });
                         });
    server->addAsyncTool(tool(QStringLiteral("test_elicitation_sep1034_defaults"), QStringLiteral("Elicits with default values")),
                         [](McpToolCall *call) {
                             const auto field = [](const char *type, const QJsonValue &def) {
                                 return QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)}, {QStringLiteral("default"), def}};
                             };
                             QJsonObject status = field("string", QStringLiteral("active"));
                             status.insert(QStringLiteral("enum"), QJsonArray{QStringLiteral("active"), QStringLiteral("inactive"), QStringLiteral("pending")});
                             const QJsonObject schema{
                                 {QStringLiteral("type"), QStringLiteral("object")},
                                 {QStringLiteral("properties"), QJsonObject{{QStringLiteral("name"), field("string", QStringLiteral("John Doe"))},
                                                                            {QStringLiteral("age"), field("integer", 30)},
                                                                            {QStringLiteral("score"), field("number", 95.5)},
                                                                            {QStringLiteral("status"), status},
                                                                            {QStringLiteral("verified"), field("boolean", true)}}}};
                             elicitAndReport(call, {{QStringLiteral("message"), QStringLiteral("Please review and update the form fields with defaults")},
                                                    {QStringLiteral("requestedSchema"), schema}});
                         });
    server->addAsyncTool(tool(QStringLiteral("test_elicitation_sep1330_enums"), QStringLiteral("Elicits with every kind of enum")),
                         [](McpToolCall *call) {
                             const auto strings = [](std::initializer_list<const char *> values) {
                                 QJsonArray array;
                                 for (const char *v : values)
                                     array.append(QString::fromLatin1(v));
                                 return array;
                             };
                             const auto titled = [](std::initializer_list<std::pair<const char *, const char *>> values) {
                                 QJsonArray array;
                                 for (const auto &v : values)
                                     array.append(QJsonObject{{QStringLiteral("const"), QString::fromLatin1(v.first)},
                                                              {QStringLiteral("title"), QString::fromLatin1(v.second)}});
                                 return array;
                             };
                             const QString string = QStringLiteral("string");
                             const QJsonObject properties{
                                 {QStringLiteral("untitledSingle"), QJsonObject{{QStringLiteral("type"), string},
                                                                                {QStringLiteral("enum"), strings({"option1", "option2", "option3"})}}},
                                 {QStringLiteral("titledSingle"), QJsonObject{{QStringLiteral("type"), string},
                                                                              {QStringLiteral("oneOf"), titled({{"value1", "First Option"}, {"value2", "Second Option"}, {"value3", "Third Option"}})}}},
                                 {QStringLiteral("legacyEnum"), QJsonObject{{QStringLiteral("type"), string},
                                                                            {QStringLiteral("enum"), strings({"opt1", "opt2", "opt3"})},
                                                                            {QStringLiteral("enumNames"), strings({"Option One", "Option Two", "Option Three"})}}},
                                 {QStringLiteral("untitledMulti"), QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                                                               {QStringLiteral("items"), QJsonObject{{QStringLiteral("type"), string},
                                                                                                                     {QStringLiteral("enum"), strings({"option1", "option2", "option3"})}}}}},
                                 {QStringLiteral("titledMulti"), QJsonObject{{QStringLiteral("type"), QStringLiteral("array")},
                                                                             {QStringLiteral("items"), QJsonObject{{QStringLiteral("anyOf"), titled({{"value1", "First Choice"}, {"value2", "Second Choice"}, {"value3", "Third Choice"}})}}}}}};
                             elicitAndReport(call, {{QStringLiteral("message"), QStringLiteral("Please choose from the options")},
                                                    {QStringLiteral("requestedSchema"), QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                                                                                    {QStringLiteral("properties"), properties}}}});
                         });
    const QJsonObject address{{QStringLiteral("type"), QStringLiteral("object")},
                              {QStringLiteral("properties"), QJsonObject{{QStringLiteral("street"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
                                                                         {QStringLiteral("city"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}}}};
    const QJsonObject schema2020{
        {QStringLiteral("$schema"), QStringLiteral("https://json-schema.org/draft/2020-12/schema")},
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("$defs"), QJsonObject{{QStringLiteral("address"), address}}},
        {QStringLiteral("properties"), QJsonObject{{QStringLiteral("name"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}},
                                                   {QStringLiteral("address"), QJsonObject{{QStringLiteral("$ref"), QStringLiteral("#/$defs/address")}}}}},
        {QStringLiteral("additionalProperties"), false}};
    server->addTool(tool(QStringLiteral("json_schema_2020_12_tool"), QStringLiteral("Tool with JSON Schema 2020-12 features"), schema2020),
                    [](const QJsonObject &arguments) { return McpToolResult(QStringLiteral("Received: %1").arg(compact(arguments))); });
    // Closing the stream mid-call needs event-stream answers to POSTs, which
    // the HTTP transport does not give; the tool answers at once.
    server->addTool(tool(QStringLiteral("test_reconnection"), QStringLiteral("Answers after a short delay")),
                    [](const QJsonObject &) { return McpToolResult("Reconnection test completed successfully"); });
}

void installResources(McpProtocolServer *server)
{
    const auto resource = [](const char *uri, const char *name, const char *description, const char *mimeType) {
        return QJsonObject{{QStringLiteral("uri"), QString::fromLatin1(uri)}, {QStringLiteral("name"), QString::fromLatin1(name)},
                           {QStringLiteral("description"), QString::fromLatin1(description)},
                           {QStringLiteral("mimeType"), QString::fromLatin1(mimeType)}};
    };
    const auto text = [](const QString &uri, const QString &mimeType, const QString &content) {
        return QJsonArray{QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("mimeType"), mimeType}, {QStringLiteral("text"), content}}};
    };
    server->addResource(resource("test://static-text", "Static text", "A fixed text resource", "text/plain"),
                        [text](const QString &uri, const QHash<QString, QString> &) {
                            return text(uri, QStringLiteral("text/plain"), QStringLiteral("This is the content of the static text resource."));
                        });
    server->addResource(resource("test://static-binary", "Static binary", "A fixed PNG image", "image/png"),
                        [](const QString &uri, const QHash<QString, QString> &) {
                            return QJsonArray{QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("mimeType"), QStringLiteral("image/png")},
                                                          {QStringLiteral("blob"), QString::fromLatin1(pngImage().toBase64())}}};
                        });
    server->addResource(resource("test://watched-resource", "Watched resource", "A resource to subscribe to", "text/plain"),
                        [text](const QString &uri, const QHash<QString, QString> &) {
                            return text(uri, QStringLiteral("text/plain"), QStringLiteral("Watched resource content"));
                        });
    server->addResourceTemplate({{QStringLiteral("uriTemplate"), QStringLiteral("test://template/{id}/data")},
                                 {QStringLiteral("name"), QStringLiteral("Template data")},
                                 {QStringLiteral("description"), QStringLiteral("Data for an id")},
                                 {QStringLiteral("mimeType"), QStringLiteral("application/json")}},
                                [text](const QString &uri, const QHash<QString, QString> &parameters) {
                                    const QString id = parameters.value(QStringLiteral("id"));
                                    return text(uri, QStringLiteral("application/json"),
                                                compact({{QStringLiteral("id"), id}, {QStringLiteral("templateTest"), true},
                                                         {QStringLiteral("data"), QStringLiteral("Data for ID: %1").arg(id)}}));
                                });
}

void installPrompts(McpProtocolServer *server)
{
    const auto argument = [](const char *name, const char *description) {
        return QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)},
                           {QStringLiteral("description"), QString::fromLatin1(description)},
                           {QStringLiteral("required"), true}};
    };
    server->addPrompt({{QStringLiteral("name"), QStringLiteral("test_simple_prompt")},
                       {QStringLiteral("description"), QStringLiteral("A prompt without arguments")}},
                      [](const QJsonObject &) {
                          return QJsonArray{userMessage(textBlock(QStringLiteral("This is a simple prompt for testing.")))};
                      });
    server->addPrompt({{QStringLiteral("name"), QStringLiteral("test_prompt_with_arguments")},
                       {QStringLiteral("description"), QStringLiteral("A prompt with two arguments")},
                       {QStringLiteral("arguments"), QJsonArray{argument("arg1", "First test argument"),
                                                                argument("arg2", "Second test argument")}}},
                      [](const QJsonObject &args) {
                          return QJsonArray{userMessage(textBlock(QStringLiteral("Prompt with arguments: arg1='%1', arg2='%2'")
                                                                      .arg(args.value(QLatin1String("arg1")).toString(),
                                                                           args.value(QLatin1String("arg2")).toString())))};
                      });
    server->addPrompt({{QStringLiteral("name"), QStringLiteral("test_prompt_with_embedded_resource")},
                       {QStringLiteral("description"), QStringLiteral("A prompt that embeds a resource")},
                       {QStringLiteral("arguments"), QJsonArray{argument("resourceUri", "URI of the resource to embed")}}},
                      [](const QJsonObject &args) {
                          const QJsonObject resource{{QStringLiteral("uri"), args.value(QLatin1String("resourceUri"))},
                                                     {QStringLiteral("mimeType"), QStringLiteral("text/plain")},
                                                     {QStringLiteral("text"), QStringLiteral("Embedded resource content for testing.")}};
                          return QJsonArray{userMessage({{QStringLiteral("type"), QStringLiteral("resource")}, {QStringLiteral("resource"), resource}}),
                                            userMessage(textBlock(QStringLiteral("Please process the embedded resource above.")))};
                      });
    server->addPrompt({{QStringLiteral("name"), QStringLiteral("test_prompt_with_image")},
                       {QStringLiteral("description"), QStringLiteral("A prompt with an image")}},
                      [](const QJsonObject &) {
                          return QJsonArray{userMessage({{QStringLiteral("type"), QStringLiteral("image")},
                                                         {QStringLiteral("data"), QString::fromLatin1(pngImage().toBase64())},
                                                         {QStringLiteral("mimeType"), QStringLiteral("image/png")}}),
                                            userMessage(textBlock(QStringLiteral("Please analyze the image above.")))};
                      });
}

// Tools the test suites of the stateless revision call to exercise the
// server: a capability the client must declare, logging that only a
// request's log level allows, a call that would ask the user on its stream,
// and hooks that change the tool and prompt lists.
void installStatelessDiagnostics(McpProtocolServer *server)
{
    server->addAsyncTool(tool(QStringLiteral("test_missing_capability"), QStringLiteral("Needs the client's sampling capability")),
                         [](McpToolCall *call) {
                             const QJsonObject params{{QStringLiteral("messages"), QJsonArray{userMessage(textBlock(QStringLiteral("Say hi")))}},
                                                      {QStringLiteral("maxTokens"), 10}};
                             QPointer<McpToolCall> guard(call);
                             call->createMessage(params, [guard](const QJsonObject &result, const QJsonObject &error) {
                                 if (!guard || guard->isDone())
                                     return;
                                 if (!error.isEmpty())
                                     guard->finish(McpToolResult::error(error.value(QLatin1String("message")).toString()));
                                 else
                                     guard->finish(QStringLiteral("Sampled: %1").arg(compact(result)));
                             });
                         });
    server->addAsyncTool(tool(QStringLiteral("test_logging_tool"), QStringLiteral("Logs at info level, as the request allows")),
                         [](McpToolCall *call) {
                             call->log(QStringLiteral("info"), QStringLiteral("Logging tool started"));
                             call->log(QStringLiteral("info"), QStringLiteral("Logging tool finished"));
                             call->finish(QStringLiteral("Logging tool done"));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_streaming_elicitation"), QStringLiteral("Asks the user while it streams progress")),
                         [](McpToolCall *call) {
                             call->sendProgress(0, 1, QStringLiteral("asking the user"));
                             const QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                                                      {QStringLiteral("properties"),
                                                       QJsonObject{{QStringLiteral("answer"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}}}};
                             elicitAndReport(call, {{QStringLiteral("message"), QStringLiteral("Anything to add?")},
                                                    {QStringLiteral("requestedSchema"), schema}});
                         });
    const auto toggled = std::make_shared<bool>(false);
    server->addTool(tool(QStringLiteral("test_trigger_tool_change"), QStringLiteral("Adds or removes the tool test_dynamic_tool")),
                    [server, toggled](const QJsonObject &) {
                        *toggled = !*toggled;
                        if (*toggled) {
                            server->addTool(tool(QStringLiteral("test_dynamic_tool"), QStringLiteral("Comes and goes")),
                                            [](const QJsonObject &) { return McpToolResult("Dynamic tool"); });
                        } else {
                            server->removeTool(QStringLiteral("test_dynamic_tool"));
                        }
                        return McpToolResult(*toggled ? "Added test_dynamic_tool" : "Removed test_dynamic_tool");
                    });
    const auto promptToggled = std::make_shared<bool>(false);
    server->addTool(tool(QStringLiteral("test_trigger_prompt_change"), QStringLiteral("Adds or removes the prompt test_dynamic_prompt")),
                    [server, promptToggled](const QJsonObject &) {
                        *promptToggled = !*promptToggled;
                        if (*promptToggled) {
                            server->addPrompt({{QStringLiteral("name"), QStringLiteral("test_dynamic_prompt")},
                                               {QStringLiteral("description"), QStringLiteral("Comes and goes")}},
                                              [](const QJsonObject &) { return QJsonArray{userMessage(textBlock(QStringLiteral("Dynamic")))}; });
                        } else {
                            server->removePrompt(QStringLiteral("test_dynamic_prompt"));
                        }
                        return McpToolResult(*promptToggled ? "Added test_dynamic_prompt" : "Removed test_dynamic_prompt");
                    });
}

} // namespace

namespace Fixtures {

void install(McpProtocolServer *server)
{
    installTools(server);
    installResources(server);
    installPrompts(server);
    installStatelessDiagnostics(server);
    server->setCompletionHandler([](const QJsonObject &, const QString &, const QString &value) {
        QStringList matches;
        for (const QString &word : {QStringLiteral("paris"), QStringLiteral("park"), QStringLiteral("party"),
                                    QStringLiteral("test"), QStringLiteral("testing")}) {
            if (word.startsWith(value))
                matches.append(word);
        }
        return matches;
    });
}

}
