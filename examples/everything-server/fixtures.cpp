/*
 * Fills an MCP server with fixed tools, resources, prompts and a completion handler, so that a
 * test client gets known answers. One entry function runs five installers, each of which registers
 * JSON descriptions together with the lambdas that answer for them. Plain tools return a result at
 * once; asynchronous ones receive a call object and end it later, from a timer, from a client
 * reply, or by asking for input that a repeated call brings back. Lambdas that run after their
 * handler has returned hold the call through a guarded pointer, because it may be gone by then.
 */
#include "fixtures.h"

#include "mcpprotocolserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <memory>

namespace {

// A 1x1 red PNG.
QByteArray pngImage()
{
    // Raw image bytes come out, decoded anew on each call. Tool results pass them to addImage as
    // they are, while the binary resource and the image prompt build their JSON by hand and so
    // must turn them back into base64 themselves.
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
}

// A WAV file of one silent 8-bit sample at 8 kHz.
QByteArray wavAudio()
{
    // The header is written field by field, so the size fields must agree with what follows them.
    // The whole file is 45 bytes: 12 for the RIFF header, 24 for the format chunk and 9 for the
    // data chunk.
    QByteArray wav;
    // WAV numbers are little-endian whatever the host uses. The length is passed to append because
    // most of these numbers contain zero bytes, at which an append of a plain C string would stop.
    const auto u32 = [&wav](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    const auto u16 = [&wav](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav += "RIFF";
    // The RIFF size counts everything after this field: 4 bytes for "WAVE", 8 + 16 for the format
    // chunk and 8 + 1 for the data chunk, which makes 37. Adding samples means raising both this
    // number and the data size below.
    u32(37);
    wav += "WAVEfmt ";
    // In order: chunk size 16, format 1 (PCM), one channel, 8000 samples per second, 8000 bytes
    // per second, 1 byte per frame, 8 bits per sample. The byte rate follows from the others, 8000
    // * 1 * 8 / 8 = 8000, and has to change along with them.
    u32(16); u16(1); u16(1); u32(8000); u32(8000); u16(1); u16(8);
    wav += "data";
    u32(1);
    // 8-bit WAV samples are unsigned, so silence is the midpoint 0x80 and not 0.
    wav += char(0x80);
    return wav;
}

// Schema for a tool that takes nothing: still an object, but with an empty property list. It is
// the default of tool(), so a tool registered without a schema gets this one.
QJsonObject noArguments()
{
    return {{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), QJsonObject()}};
}

// Builds the description under which a tool is registered. The name is also the key for removing
// it again, as the dynamic tool further down does.
QJsonObject tool(const QString &name, const QString &description, const QJsonObject &schema = noArguments())
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("description"), description},
            {QStringLiteral("inputSchema"), schema}};
}

// Schema of an object with one string property. The name goes in twice, as the property's key and
// in the required list, so the argument is declared mandatory.
QJsonObject stringArgument(const QString &name, const QString &description)
{
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"),
             QJsonObject{{name, QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                            {QStringLiteral("description"), description}}}}},
            {QStringLiteral("required"), QJsonArray{name}}};
}

// Wraps one content block as a message from the user. The content may be a text block or a
// hand-built image or resource block; sampling requests and prompts both use it.
QJsonObject userMessage(const QJsonObject &content)
{
    return {{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), content}};
}

QJsonObject textBlock(const QString &text)
{
    return {{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text}};
}

// Single-line JSON for embedding in answer texts. QJsonObject keeps its keys sorted, so the output
// order is alphabetical and not the order of insertion. An empty object gives "{}".
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Runs steps 50 ms apart on the call, then finishes it; stops when the client cancels.
void runSteps(McpToolCall *call, QList<std::function<void(McpToolCall *)>> steps, const QString &answer)
{
    // The next step runs from a timer, and the call may be deleted before that. The guarded
    // pointer then turns null instead of dangling.
    QPointer<McpToolCall> guard(call);
    // An empty list ends the recursion: each round removes one step, and the round that finds none
    // left sends the answer. Called with no steps at all, the function finishes the call at once.
    if (steps.isEmpty()) {
        call->finish(answer);
        return;
    }
    // The list is a by-value parameter, so taking the first step shortens this round's copy. The
    // timer lambda captures what is left and passes it to the next round.
    const auto step = steps.takeFirst();
    step(call);
    // The first step runs without delay and the pause also follows the last one: three steps run
    // at about 0, 50 and 100 ms, and the answer goes out at about 150 ms. The check for isDone()
    // ends the chain if the call was finished or cancelled during a pause, so nothing more is
    // logged or answered on it.
    QTimer::singleShot(50, call, [guard, steps, answer] {
        if (guard && !guard->isDone())
            runSteps(guard, steps, answer);
    });
}

// Sends an elicitation request to the client and turns the reply into the tool's answer. It
// returns at once, and the call stays open until the callback finishes it, so a handler must not
// finish the call after using this.
void elicitAndReport(McpToolCall *call, const QJsonObject &params)
{
    QPointer<McpToolCall> guard(call);
    call->elicit(params, [guard](const QJsonObject &result, const QJsonObject &error) {
        if (!guard)
            return;
        // A non-empty error object means the request failed. It is reported as a tool error
        // carrying the client's message, and the result is not looked at.
        if (!error.isEmpty()) {
            guard->finish(McpToolResult::error(QStringLiteral("Elicitation failed: %1")
                                                   .arg(error.value(QLatin1String("message")).toString())));
            return;
        }
        // Both values go into one arg() call, so a "%2" inside the action text is not replaced in
        // a second pass. A reply without content, such as a declined one, reads "action=decline,
        // content={}", because a missing value converts to an empty object.
        guard->finish(QStringLiteral("Elicitation completed: action=%1, content=%2")
                          .arg(result.value(QLatin1String("action")).toString(),
                               compact(result.value(QLatin1String("content")).toObject())));
    });
}

// Registers the basic tools. Handlers given to addTool return their result directly. Those given
// to addAsyncTool return nothing and have to end the call themselves, here through runSteps,
// elicitAndReport or a callback that calls finish.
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
                        // One result carries three kinds of content: the text from the
                        // constructor, then the image and the resource added by the chained calls.
                        return McpToolResult("Multiple content types test:")
                            .addImage(pngImage(), QStringLiteral("image/png"))
                            .addTextResource(QStringLiteral("test://mixed-content-resource"),
                                             QStringLiteral("application/json"),
                                             QStringLiteral("{\"test\":\"data\",\"value\":123}"));
                    });
    server->addTool(tool(QStringLiteral("test_error_handling"), QStringLiteral("Always fails as a tool")),
                    [](const QJsonObject &) {
                        // The failure is an ordinary return value marked as an error, so the
                        // request itself succeeds. A protocol error is a different thing; the
                        // confirmation tools further down raise one with fail().
                        return McpToolResult::error(QStringLiteral("This tool intentionally returns an error for testing"));
                    });
    server->addAsyncTool(tool(QStringLiteral("test_tool_with_logging"), QStringLiteral("Logs while it works")),
                         [](McpToolCall *call) {
                             // Makes a step that logs a fixed text. The step keeps just the
                             // pointer and runs after this handler has returned, so it must be
                             // given string literals or other text that lives as long.
                             const auto logStep = [](const char *text) {
                                 return [text](McpToolCall *c) { c->log(QStringLiteral("info"), QString::fromLatin1(text)); };
                             };
                             runSteps(call, {logStep("Tool execution started"), logStep("Tool processing data"),
                                             logStep("Tool execution completed")},
                                      QStringLiteral("Tool with logging executed successfully"));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_tool_with_progress"), QStringLiteral("Reports progress while it works")),
                         [](McpToolCall *call) {
                             // Makes a step that reports progress out of a total of 100; the three
                             // steps below therefore report 0, 50 and 100 percent.
                             const auto progressStep = [](double done) {
                                 return [done](McpToolCall *c) { c->sendProgress(done, 100); };
                             };
                             runSteps(call, {progressStep(0), progressStep(50), progressStep(100)},
                                      QStringLiteral("Tool with progress executed successfully"));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_sampling"), QStringLiteral("Asks the client's model"),
                              stringArgument(QStringLiteral("prompt"), QStringLiteral("The prompt to send to the LLM"))),
                         [](McpToolCall *call) {
                             // The prompt argument becomes the single user message of the request.
                             // If it is missing or not a string, toString() gives an empty text
                             // and the request is still sent.
                             const QJsonObject params{
                                 {QStringLiteral("messages"),
                                  QJsonArray{userMessage(textBlock(call->arguments().value(QLatin1String("prompt")).toString()))}},
                                 {QStringLiteral("maxTokens"), 100}};
                             QPointer<McpToolCall> guard(call);
                             // The client's reply arrives later, so this callback and not the
                             // handler finishes the call. The answer text is taken from
                             // content.text of the result; if content is not a JSON object, the
                             // text after "LLM response: " is empty.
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
                             // Describes one string property of the form. Both properties built
                             // with it are listed as required below, so the schema asks the user
                             // to fill in both.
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
                             // The message is passed on as the JSON value it came in as. If the
                             // argument is missing, the value is undefined and QJsonObject leaves
                             // the key out altogether.
                             call->elicit({{QStringLiteral("message"), call->arguments().value(QLatin1String("message"))},
                                           {QStringLiteral("requestedSchema"), schema}},
                                          [guard](const QJsonObject &result, const QJsonObject &error) {
                                              if (!guard)
                                                  return;
                                              // Unlike elicitAndReport, the success branch prints
                                              // the whole reply object as compact JSON, with the
                                              // action and the content still inside it.
                                              if (!error.isEmpty())
                                                  guard->finish(McpToolResult::error(error.value(QLatin1String("message")).toString()));
                                              else
                                                  guard->finish(QStringLiteral("User response: %1").arg(compact(result)));
                                          });
                         });
    server->addAsyncTool(tool(QStringLiteral("test_elicitation_sep1034_defaults"), QStringLiteral("Elicits with default values")),
                         [](McpToolCall *call) {
                             // Describes a property by its type and default value. The default is
                             // a QJsonValue so that it keeps its own JSON type: 30 and 95.5 stay
                             // numbers and true stays a boolean.
                             const auto field = [](const char *type, const QJsonValue &def) {
                                 return QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)}, {QStringLiteral("default"), def}};
                             };
                             // The status property needs a list of allowed values besides its type
                             // and default. The list has to be added before the schema is built,
                             // because the schema takes a copy of the object. The default "active"
                             // must stay one of the listed values.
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
                             // Turns literals into a JSON array of strings, for the plain value
                             // lists and for the list of display names.
                             const auto strings = [](std::initializer_list<const char *> values) {
                                 QJsonArray array;
                                 for (const char *v : values)
                                     array.append(QString::fromLatin1(v));
                                 return array;
                             };
                             // Turns pairs into an array of value and label: {"value1", "First
                             // Option"} becomes {"const":"value1","title":"First Option"}. The
                             // client sends back the first and shows the second.
                             const auto titled = [](std::initializer_list<std::pair<const char *, const char *>> values) {
                                 QJsonArray array;
                                 for (const auto &v : values)
                                     array.append(QJsonObject{{QStringLiteral("const"), QString::fromLatin1(v.first)},
                                                              {QStringLiteral("title"), QString::fromLatin1(v.second)}});
                                 return array;
                             };
                             const QString string = QStringLiteral("string");
                             // Five ways to offer a choice. A single choice is a string limited by
                             // enum, or by oneOf when the values have titles. A multiple choice is
                             // an array whose items are limited by enum, or by anyOf when titled.
                             // The legacy form keeps its labels in enumNames, matched to enum by
                             // position, so opt1 shows as "Option One" and both lists must keep
                             // the same length and order.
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
    // Kept exactly as given: $defs with an $anchor, composition and conditional keywords.
    const QJsonObject schema2020 = QJsonDocument::fromJson(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "type": "object",
        "$defs": {"address": {"$anchor": "addressDef", "type": "object",
                              "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},
        "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"},
                       "contactMethod": {"type": "string", "enum": ["phone", "email"]},
                       "phone": {"type": "string"}, "email": {"type": "string"}},
        "allOf": [{"anyOf": [{"required": ["phone"]}, {"required": ["email"]}]}],
        "if": {"properties": {"contactMethod": {"const": "phone"}}, "required": ["contactMethod"]},
        "then": {"required": ["phone"]},
        "else": {"required": ["email"]},
        "additionalProperties": false
    })").object();
    // The tool echoes its arguments, which shows what arrived. By the schema,
    // {"contactMethod":"phone","phone":"1"} is valid. Without contactMethod the "if" part fails,
    // since it requires that key, and the "else" part then demands an email. A syntax error in the
    // schema text would raise nothing here: parsing would give an empty object, and the tool would
    // be registered with that.
    server->addTool(tool(QStringLiteral("json_schema_2020_12_tool"), QStringLiteral("Tool with JSON Schema 2020-12 features"), schema2020),
                    [](const QJsonObject &arguments) { return McpToolResult(QStringLiteral("Received: %1").arg(compact(arguments))); });
    // Closing the stream mid-call needs event-stream answers to POSTs, which
    // the HTTP transport does not give; the tool answers at once.
    server->addTool(tool(QStringLiteral("test_reconnection"), QStringLiteral("Answers after a short delay")),
                    [](const QJsonObject &) { return McpToolResult("Reconnection test completed successfully"); });
}

// Registers three fixed resources and one template. Each handler receives the requested URI and
// returns an array of contents that repeats it, so the client can match the content to its
// request.
void installResources(McpProtocolServer *server)
{
    // Builds the listing entry of a resource. The MIME type is stated again in the content its
    // handler returns, and the two have to be changed together.
    const auto resource = [](const char *uri, const char *name, const char *description, const char *mimeType) {
        return QJsonObject{{QStringLiteral("uri"), QString::fromLatin1(uri)}, {QStringLiteral("name"), QString::fromLatin1(name)},
                           {QStringLiteral("description"), QString::fromLatin1(description)},
                           {QStringLiteral("mimeType"), QString::fromLatin1(mimeType)}};
    };
    // Builds a content array with a single text entry. The handlers capture this helper by value
    // because they run long after this function has returned.
    const auto text = [](const QString &uri, const QString &mimeType, const QString &content) {
        return QJsonArray{QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("mimeType"), mimeType}, {QStringLiteral("text"), content}}};
    };
    server->addResource(resource("test://static-text", "Static text", "A fixed text resource", "text/plain"),
                        [text](const QString &uri, const QHash<QString, QString> &) {
                            return text(uri, QStringLiteral("text/plain"), QStringLiteral("This is the content of the static text resource."));
                        });
    server->addResource(resource("test://static-binary", "Static binary", "A fixed PNG image", "image/png"),
                        [](const QString &uri, const QHash<QString, QString> &) {
                            // Binary content goes under "blob" as base64, where text content uses
                            // "text", since JSON cannot hold raw bytes.
                            return QJsonArray{QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("mimeType"), QStringLiteral("image/png")},
                                                          {QStringLiteral("blob"), QString::fromLatin1(pngImage().toBase64())}}};
                        });
    server->addResource(resource("test://watched-resource", "Watched resource", "A resource to subscribe to", "text/plain"),
                        [text](const QString &uri, const QHash<QString, QString> &) {
                            return text(uri, QStringLiteral("text/plain"), QStringLiteral("Watched resource content"));
                        });
    // One registration serves a whole family of URIs. The name in braces is the key under which
    // the handler looks up the matched part, so both spellings must agree.
    server->addResourceTemplate({{QStringLiteral("uriTemplate"), QStringLiteral("test://template/{id}/data")},
                                 {QStringLiteral("name"), QStringLiteral("Template data")},
                                 {QStringLiteral("description"), QStringLiteral("Data for an id")},
                                 {QStringLiteral("mimeType"), QStringLiteral("application/json")}},
                                [text](const QString &uri, const QHash<QString, QString> &parameters) {
                                    const QString id = parameters.value(QStringLiteral("id"));
                                    // The JSON travels as a string in the text field. For the id
                                    // 42 it is {"data":"Data for ID:
                                    // 42","id":"42","templateTest":true}, with the id as a string
                                    // in both places.
                                    return text(uri, QStringLiteral("application/json"),
                                                compact({{QStringLiteral("id"), id}, {QStringLiteral("templateTest"), true},
                                                         {QStringLiteral("data"), QStringLiteral("Data for ID: %1").arg(id)}}));
                                });
}

// Registers the prompts. Each handler gets the client's arguments and returns the prompt as an
// array of user messages.
void installPrompts(McpProtocolServer *server)
{
    // Describes one prompt argument, marked as required. The name must match the key that the
    // prompt's handler reads.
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
                          // Both arguments are filled in by one arg() call, so an arg1 of "%2"
                          // appears as it is and is not replaced by arg2. A missing argument
                          // leaves an empty pair of quotes.
                          return QJsonArray{userMessage(textBlock(QStringLiteral("Prompt with arguments: arg1='%1', arg2='%2'")
                                                                      .arg(args.value(QLatin1String("arg1")).toString(),
                                                                           args.value(QLatin1String("arg2")).toString())))};
                      });
    server->addPrompt({{QStringLiteral("name"), QStringLiteral("test_prompt_with_embedded_resource")},
                       {QStringLiteral("description"), QStringLiteral("A prompt that embeds a resource")},
                       {QStringLiteral("arguments"), QJsonArray{argument("resourceUri", "URI of the resource to embed")}}},
                      [](const QJsonObject &args) {
                          // The URI comes from the client and is just repeated. It is not looked
                          // up among the registered resources, so the embedded text is the same
                          // for any URI.
                          const QJsonObject resource{{QStringLiteral("uri"), args.value(QLatin1String("resourceUri"))},
                                                     {QStringLiteral("mimeType"), QStringLiteral("text/plain")},
                                                     {QStringLiteral("text"), QStringLiteral("Embedded resource content for testing.")}};
                          // The resource has to come first, because the second message refers to
                          // it as being above.
                          return QJsonArray{userMessage({{QStringLiteral("type"), QStringLiteral("resource")}, {QStringLiteral("resource"), resource}}),
                                            userMessage(textBlock(QStringLiteral("Please process the embedded resource above.")))};
                      });
    server->addPrompt({{QStringLiteral("name"), QStringLiteral("test_prompt_with_image")},
                       {QStringLiteral("description"), QStringLiteral("A prompt with an image")}},
                      [](const QJsonObject &) {
                          // A prompt's image block is plain JSON built by hand, so the image is
                          // encoded as base64 here. It stands before the text that points to the
                          // image above.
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
                             // The tool does not look at the client's capabilities itself. It
                             // simply asks for a sample and reports whatever comes back, a refusal
                             // included.
                             const QJsonObject params{{QStringLiteral("messages"), QJsonArray{userMessage(textBlock(QStringLiteral("Say hi")))}},
                                                      {QStringLiteral("maxTokens"), 10}};
                             QPointer<McpToolCall> guard(call);
                             call->createMessage(params, [guard](const QJsonObject &result, const QJsonObject &error) {
                                 // The call may already be finished when the callback runs, not
                                 // just deleted. Checking both keeps a second answer from being
                                 // sent on it.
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
                             // Both entries are logged before finish() ends the call, and without
                             // looking at the log level. Everything happens within the handler, so
                             // no guarded pointer is needed.
                             call->log(QStringLiteral("info"), QStringLiteral("Logging tool started"));
                             call->log(QStringLiteral("info"), QStringLiteral("Logging tool finished"));
                             call->finish(QStringLiteral("Logging tool done"));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_streaming_elicitation"), QStringLiteral("Asks the user while it streams progress")),
                         [](McpToolCall *call) {
                             // Progress goes out before the question, so the client hears from the
                             // call while the answer is still pending.
                             call->sendProgress(0, 1, QStringLiteral("asking the user"));
                             const QJsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                                                      {QStringLiteral("properties"),
                                                       QJsonObject{{QStringLiteral("answer"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}}}};
                             elicitAndReport(call, {{QStringLiteral("message"), QStringLiteral("Anything to add?")},
                                                    {QStringLiteral("requestedSchema"), schema}});
                         });
    // Over HTTP the region travels in the header Mcp-Param-Region too, which must agree.
    server->addTool(tool(QStringLiteral("test_header_parameter"), QStringLiteral("Echoes a parameter mirrored in a request header"),
                         QJsonDocument::fromJson(R"({"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"}},"required":["region"]})").object()),
                    [](const QJsonObject &arguments) {
                        // The answer comes from the JSON arguments alone; the handler does not see
                        // the header.
                        return McpToolResult(QStringLiteral("Region: %1").arg(arguments.value(QLatin1String("region")).toString()));
                    });
    // Remembers between calls whether the dynamic tool is registered. The flag is shared through a
    // pointer so that the handler can change it although its captures are constant, and so that
    // copies of the handler see the same state. It starts as false, so the first call adds the
    // tool, the second removes it, and so on.
    const auto toggled = std::make_shared<bool>(false);
    server->addTool(tool(QStringLiteral("test_trigger_tool_change"), QStringLiteral("Adds or removes the tool test_dynamic_tool")),
                    [server, toggled](const QJsonObject &) {
                        *toggled = !*toggled;
                        if (*toggled) {
                            // The name has to be the same here and in the removal below, which
                            // finds the tool by it. The server is captured as a plain pointer and
                            // must still exist whenever the handler runs.
                            server->addTool(tool(QStringLiteral("test_dynamic_tool"), QStringLiteral("Comes and goes")),
                                            [](const QJsonObject &) { return McpToolResult("Dynamic tool"); });
                        } else {
                            server->removeTool(QStringLiteral("test_dynamic_tool"));
                        }
                        // The flag has already been flipped, so the text tells the new state: the
                        // first call answers "Added test_dynamic_tool".
                        return McpToolResult(*toggled ? "Added test_dynamic_tool" : "Removed test_dynamic_tool");
                    });
    // The prompt has a flag of its own, so the two lists change independently of each other.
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

// Multi-round tools of the stateless revision: a first round asks the
// client for input, the retry carries the answers (and the state handed out).
void installInputRequired(McpProtocolServer *server)
{
    // Parses the request literals below once, at installation. Text that does not parse gives an
    // empty object without any message, so a typo would show up as an empty request sent to the
    // client.
    const auto json = [](const char *text) { return QJsonDocument::fromJson(text).object(); };
    const QJsonObject askName = json(R"({"method":"elicitation/create","params":{"message":"What is your name?",
        "requestedSchema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}}})");
    const QJsonObject askCapital = json(R"({"method":"sampling/createMessage","params":{"messages":[{"role":"user",
        "content":{"type":"text","text":"What is the capital of France?"}}],"maxTokens":100}})");
    const QJsonObject askRoots = json(R"({"method":"roots/list","params":{}})");
    // Fetches the client's answer stored under a key. A missing key, a value that is not an object
    // and an empty object all give an empty object, which the handlers below treat as not yet
    // answered.
    const auto answered = [](McpToolCall *call, const char *key) { return call->inputResponses().value(QLatin1String(key)).toObject(); };

    server->addAsyncTool(tool(QStringLiteral("test_input_required_result_elicitation"), QStringLiteral("Asks the user's name, then greets")),
                         [askName, answered](McpToolCall *call) {
                             const QJsonObject reply = answered(call, "user_name");
                             // Each round is a separate call of this handler, and the presence of
                             // the answer tells the rounds apart. The first call asks and returns;
                             // the client then repeats the call with its reply under the same key,
                             // "user_name", and the handler goes on to greet.
                             if (reply.isEmpty())
                                 return call->requestInput({{QStringLiteral("user_name"), askName}});
                             call->finish(QStringLiteral("Hello, %1!").arg(reply.value(QLatin1String("content")).toObject()
                                                                               .value(QLatin1String("name")).toString()));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_input_required_result_sampling"), QStringLiteral("Asks the client's model a question")),
                         [askCapital, answered](McpToolCall *call) {
                             const QJsonObject reply = answered(call, "capital_question");
                             if (reply.isEmpty())
                                 return call->requestInput({{QStringLiteral("capital_question"), askCapital}});
                             // A sampling reply holds the text directly in its content object, so
                             // the answer is read from content.text.
                             call->finish(QStringLiteral("The model says: %1").arg(reply.value(QLatin1String("content")).toObject()
                                                                                       .value(QLatin1String("text")).toString()));
                         });
    server->addAsyncTool(tool(QStringLiteral("test_input_required_result_list_roots"), QStringLiteral("Asks the client's roots")),
                         [askRoots, answered](McpToolCall *call) {
                             const QJsonObject reply = answered(call, "client_roots");
                             if (reply.isEmpty())
                                 return call->requestInput({{QStringLiteral("client_roots"), askRoots}});
                             // Collects the URI of each root the client names. Two roots give both
                             // URIs separated by a comma and a space; an empty list leaves nothing
                             // after "Roots: ".
                             QStringList uris;
                             for (const QJsonValue &root : reply.value(QLatin1String("roots")).toArray())
                                 uris.append(root.toObject().value(QLatin1String("uri")).toString());
                             call->finish(QStringLiteral("Roots: %1").arg(uris.join(QLatin1String(", "))));
                         });
    const QJsonObject askConfirm = json(R"({"method":"elicitation/create","params":{"message":"Please confirm",
        "requestedSchema":{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]}}})");
    // Two tools share one handler and differ just in name, so that a test can repeat the call with
    // the state intact on one and with a changed state on the other.
    for (const char *name : {"test_input_required_result_request_state", "test_input_required_result_tampered_state"}) {
        server->addAsyncTool(tool(QString::fromLatin1(name), QStringLiteral("Asks for a confirmation, keeping state between rounds")),
                             [askConfirm, answered](McpToolCall *call) {
                                 // The answer is checked before the state. A call without a
                                 // confirmation starts over and hands out the state again,
                                 // whatever state it brought along.
                                 if (answered(call, "confirm").isEmpty())
                                     return call->requestInput({{QStringLiteral("confirm"), askConfirm}}, QStringLiteral("awaiting-confirm"));
                                 // An answer counts only together with the exact state handed out
                                 // in the first round. Anything else ends the call with fail() and
                                 // the JSON-RPC code for invalid params, not with a tool error.
                                 // The content of the confirmation is not read, so an answer of
                                 // "ok": false gets this far too.
                                 if (call->requestState() != QLatin1String("awaiting-confirm"))
                                     return call->fail(-32602, QStringLiteral("Invalid params: the request state is missing"));
                                 call->finish("Confirmed, state-ok");
                             });
    }
    const QJsonObject askGreeting = json(R"({"method":"sampling/createMessage","params":{"messages":[{"role":"user",
        "content":{"type":"text","text":"Generate a greeting"}}],"maxTokens":50}})");
    server->addAsyncTool(tool(QStringLiteral("test_input_required_result_multiple_inputs"), QStringLiteral("Asks for several inputs at once")),
                         [askName, askGreeting, askRoots](McpToolCall *call) {
                             const QJsonObject responses = call->inputResponses();
                             // The order matters: the request below pairs each position with its
                             // question, 0 with the name, 1 with the greeting and 2 with the
                             // roots.
                             const QStringList keys{QStringLiteral("user_name"), QStringLiteral("greeting"), QStringLiteral("client_roots")};
                             // If a single key is missing, all three questions are asked again,
                             // including those already answered, since the handler keeps nothing
                             // from the earlier call. Only the presence of the keys is tested, not
                             // what they hold.
                             if (!std::all_of(keys.begin(), keys.end(), [&responses](const QString &k) { return responses.contains(k); }))
                                 return call->requestInput({{keys.at(0), askName}, {keys.at(1), askGreeting}, {keys.at(2), askRoots}},
                                                           QStringLiteral("three-inputs"));
                             call->finish("All three inputs received");
                         });
    const QJsonObject askColor = json(R"({"method":"elicitation/create","params":{"message":"Step 2: What is your favorite color?",
        "requestedSchema":{"type":"object","properties":{"color":{"type":"string"}},"required":["color"]}}})");
    // Reuses the name question with a different message. Reading "params" gives a copy, so the
    // changed object must be inserted back; otherwise the question would keep its old text.
    // askName itself stays as it was for the other tools.
    QJsonObject askStep1 = askName;
    QJsonObject step1Params = askStep1.value(QLatin1String("params")).toObject();
    step1Params.insert(QStringLiteral("message"), QStringLiteral("Step 1: What is your name?"));
    askStep1.insert(QStringLiteral("params"), step1Params);
    server->addAsyncTool(tool(QStringLiteral("test_input_required_result_multi_round"), QStringLiteral("Asks twice, one round after the other")),
                         [askStep1, askColor, answered](McpToolCall *call) {
                             // The request state alone decides the round: empty asks for the name,
                             // "round-1" asks for the color, and otherwise the answer is given.
                             // Nothing is stored on the server between the calls.
                             if (call->requestState().isEmpty())
                                 return call->requestInput({{QStringLiteral("step1"), askStep1}}, QStringLiteral("round-1"));
                             if (call->requestState() == QLatin1String("round-1")) {
                                 const QString name = answered(call, "step1").value(QLatin1String("content")).toObject()
                                                          .value(QLatin1String("name")).toString();
                                 // The next call brings the answer to step 2, so the name from
                                 // step 1 is packed into the state to have it at hand then. The
                                 // name "Ann" gives the state "round-2:Ann".
                                 return call->requestInput({{QStringLiteral("step2"), askColor}}, QStringLiteral("round-2:") + name);
                             }
                             const QString color = answered(call, "step2").value(QLatin1String("content")).toObject()
                                                       .value(QLatin1String("color")).toString();
                             // The prefix "round-2:" is 8 characters long, so mid(8) leaves the
                             // name: "round-2:Ann" and the color blue give "Ann likes blue".
                             // Changing the prefix means changing this number.
                             call->finish(QStringLiteral("%1 likes %2").arg(call->requestState().mid(8), color));
                         });
    // Asks only what the request says the client can answer.
    server->addAsyncTool(tool(QStringLiteral("test_input_required_result_capabilities"), QStringLiteral("Asks for the inputs the client supports")),
                         [askName, askCapital, askRoots](McpToolCall *call) {
                             // Any answer at all ends the exchange. The set of questions depends
                             // on the client, so there is no fixed list of keys to wait for.
                             if (!call->inputResponses().isEmpty())
                                 return call->finish("Inputs received");
                             // A capability counts as declared when its key is present, even with
                             // an empty object as its value. A client that declares elicitation
                             // and roots is asked for its user name and its roots, but not for a
                             // sample.
                             const QJsonObject declared = call->clientCapabilities();
                             QJsonObject requests;
                             if (declared.contains(QLatin1String("elicitation")))
                                 requests.insert(QStringLiteral("user_name"), askName);
                             if (declared.contains(QLatin1String("sampling")))
                                 requests.insert(QStringLiteral("capital_question"), askCapital);
                             if (declared.contains(QLatin1String("roots")))
                                 requests.insert(QStringLiteral("client_roots"), askRoots);
                             // With nothing to ask, an input request would be empty, so the call
                             // is finished with a plain text instead.
                             if (requests.isEmpty())
                                 return call->finish("The client supports no input requests");
                             call->requestInput(requests);
                         });
}

} // namespace

namespace Fixtures {

// Entry point; call it once for a server. The tool and prompt names used by the installers do not
// overlap, so no installer depends on another having run before it.
void install(McpProtocolServer *server)
{
    installTools(server);
    installResources(server);
    installPrompts(server);
    installStatelessDiagnostics(server);
    installInputRequired(server);
    // Completes from a fixed word list, whatever prompt, resource or argument the request is
    // about; the first two parameters are ignored.
    server->setCompletionHandler([](const QJsonObject &, const QString &, const QString &value) {
        QStringList matches;
        for (const QString &word : {QStringLiteral("paris"), QStringLiteral("park"), QStringLiteral("party"),
                                    QStringLiteral("test"), QStringLiteral("testing")}) {
            // Matching is by prefix and case-sensitive: "par" gives paris, park and party, "test"
            // gives test and testing, and "Par" gives nothing. Every string starts with the empty
            // one, so an empty value returns all five words.
            if (word.startsWith(value))
                matches.append(word);
        }
        return matches;
    });
}

}
