/*
 * Checks McpArgumentSplitter::split(), which cuts one command line into arguments with shell-like
 * quoting but no expansion. Each test reads a table filled by its _data function: split() runs the
 * texts that must succeed, invalid() those that end inside a quote or on a backslash. Both start
 * the out-parameters at the opposite of what they expect, so a value left untouched fails the
 * test.
 */
#include "mcpargumentsplitter.h"

#include <QTest>

using TextLorvaneMcpProtocolCore::McpArgumentSplitter;

class tst_ArgumentSplitter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void split_data();
    void split();
    void invalid_data();
    void invalid();
};

void tst_ArgumentSplitter::split_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("arguments");

    // Both helpers decode UTF-8, so the "Grüße" row compares characters and not bytes.
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    const auto l = [](std::initializer_list<const char *> items) {
        QStringList list;
        for (const char *item : items)
            list.append(QString::fromUtf8(item));
        return list;
    };

    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("only separators") << s(" \t\n ") << QStringList();
    QTest::newRow("plain words") << s("run --port 8080") << l({"run", "--port", "8080"});
    QTest::newRow("runs of separators") << s("  a \t\tb\n c  ") << l({"a", "b", "c"});
    QTest::newRow("non-ascii") << s("--name Grüße") << l({"--name", "Grüße"});

    QTest::newRow("single quotes keep spaces") << s("'my file.txt' x") << l({"my file.txt", "x"});
    QTest::newRow("single quotes keep backslash and dollar") << s(R"('a\b $HOME "q"')") << l({R"(a\b $HOME "q")"});
    QTest::newRow("double quotes keep spaces") << s(R"("two words")") << l({"two words"});
    QTest::newRow("double quotes keep single quote") << s(R"("it's")") << l({"it's"});
    // Inside double quotes a backslash is dropped only before a quote, a backslash, a dollar or a
    // backtick; the next row shows it kept before d, n and t.
    QTest::newRow("double quote escapes") << s(R"("a\"b\\c\$d\`e")") << l({R"(a"b\c$d`e)"});
    QTest::newRow("other backslashes literal in double quotes") << s(R"("C:\dir\n\t")") << l({R"(C:\dir\n\t)"});
    QTest::newRow("backslash before closing quote escapes it") << s(R"("a\"" b)") << l({R"(a")", "b"});
    // Quotes do not end a word: --opt=, then a b, then c d, then e give the one argument "--opt=a
    // bc de".
    QTest::newRow("quoted parts join their word") << s(R"(--opt="a b"'c d'e)") << l({"--opt=a bc de"});

    QTest::newRow("quoted empty strings are arguments") << s(R"(a '' "" b)") << l({"a", "", "", "b"});
    QTest::newRow("only a quoted empty string") << s("''") << l({""});
    QTest::newRow("empty quotes inside a word add nothing") << s(R"(a''b"")") << l({"ab"});

    QTest::newRow("backslash escapes a space") << s(R"(my\ file)") << l({"my file"});
    QTest::newRow("backslash escapes quotes") << s(R"(\"x\' \\)") << l({R"("x')", R"(\)"});
    QTest::newRow("backslash before an ordinary character") << s(R"(\a\b)") << l({"ab"});
    // The C++ literal is ab, backslash, newline, cd; the backslash and the newline both vanish.
    QTest::newRow("backslash newline joins lines") << s("ab\\\ncd") << l({"abcd"});

    // Nothing is expanded and no meta-character is special.
    QTest::newRow("no home expansion") << s("~ ~/x ~user") << l({"~", "~/x", "~user"});
    QTest::newRow("no variables") << s(R"($HOME "$HOME" ${PATH})") << l({"$HOME", "$HOME", "${PATH}"});
    QTest::newRow("no command substitution") << s("$(rm -rf /) `id`") << l({"$(rm", "-rf", "/)", "`id`"});
    QTest::newRow("no globbing") << s("*.txt ? [ab]") << l({"*.txt", "?", "[ab]"});
    QTest::newRow("meta-characters stay in their word") << s("a|b c;d e&f g>h") << l({"a|b", "c;d", "e&f", "g>h"});
    QTest::newRow("lone meta-characters are words") << s("x ; y | z && w > out 2>&1")
                                                    << l({"x", ";", "y", "|", "z", "&&", "w", ">", "out", "2>&1"});
    QTest::newRow("hash starts no comment") << s("a #b c") << l({"a", "#b", "c"});
}

void tst_ArgumentSplitter::split()
{
    QFETCH(QString, text);
    QFETCH(QStringList, arguments);

    bool ok = false;
    // Proves that split() clears an old error text on success.
    QString errorText = QStringLiteral("stale");
    QCOMPARE(McpArgumentSplitter::split(text, &ok, &errorText), arguments);
    QVERIFY(ok);
    QVERIFY(errorText.isEmpty());
    // The out-parameters are optional.
    QCOMPARE(McpArgumentSplitter::split(text), arguments);
}

void tst_ArgumentSplitter::invalid_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("unbalanced single quote") << QStringLiteral("a 'b c");
    QTest::newRow("unbalanced double quote") << QStringLiteral("a \"b c");
    QTest::newRow("lone double quote") << QStringLiteral("\"");
    QTest::newRow("escaped closing double quote") << QStringLiteral("\"abc\\\"");
    // The first two single quotes enclose the double quote; after the space a third one opens and
    // nothing closes it.
    QTest::newRow("double quote inside single quotes leaves it open") << QStringLiteral("'\"' '");
    QTest::newRow("trailing lone backslash") << QStringLiteral("a b\\");
    QTest::newRow("only a backslash") << QStringLiteral("\\");
}

void tst_ArgumentSplitter::invalid()
{
    QFETCH(QString, text);

    // The words before the fault are dropped too: for "a 'b c" the list is empty and does not hold
    // "a".
    bool ok = true;
    QString errorText;
    QCOMPARE(McpArgumentSplitter::split(text, &ok, &errorText), QStringList());
    QVERIFY(!ok);
    QVERIFY(!errorText.isEmpty());
}

QTEST_GUILESS_MAIN(tst_ArgumentSplitter)
#include "tst_argumentsplitter.moc"
