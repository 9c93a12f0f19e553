// The author's own text of a body, and the registrable domain of a host.

#include "intel/compose/own_text.hpp"
#include "intel/compose/registrable.hpp"

#include <gtest/gtest.h>

using namespace wh::intel;

TEST(OwnText, CutsQuotedHistorySignaturesAndSignOffs)
{
    struct Case {
        const char* name;
        std::string plain;
        std::string own;
    };
    const Case cases[] = {
        {"attribution line", "Sounds good.\n\nOn Monday, Ann wrote:\n> Lunch?", "Sounds good."},
        {"first line is always taken", "> quoted\n> more", "> quoted"},
        {"wrapped attribution",
         "Yes.\nOn Mon, 3 Mar 2025, Ann Example <ann@example.org>\nwrote:\n> x",
         "Yes.\nOn Mon, 3 Mar 2025, Ann Example <ann@example.org>"},
        {"signature separator", "Thanks\n-- \nBob\nPhone 123", "Thanks"},
        {"header block", "See below.\n\nFrom: Ann\nSent: Monday\nSubject: x\n\nold text",
         "See below."},
        {"from alone is text", "Ask them.\nFrom: the team", "Ask them.\nFrom: the team"},
        {"date on the third line below from", "Hi\nFrom: Ann\nTo: Bob\nCc: Cy\nDate: Mon\nold",
         "Hi"},
        {"date on the fourth line below from is text",
         "Hi\nFrom: Ann\nTo: Bob\nCc: Cy\nSubject: x\nDate: Mon",
         "Hi\nFrom: Ann\nTo: Bob\nCc: Cy\nSubject: x\nDate: Mon"},
        {"Portuguese attribution line",
         "Obrigado!\n\nEm seg., 2 de mar. de 2026, Ana <ana@example.org> escreveu:\nold",
         "Obrigado!"},
        {"German header block",
         "Passt.\n\nVon: Ann\nGesendet: Montag, 2. M\u00e4rz 2026 09:00\nAn: Bob\n\nold",
         "Passt."},
        {"French header block", "Oui.\n\nDe : Ann\nEnvoy\u00e9 : lundi 2 mars\n\nold", "Oui."},
        {"Spanish header block", "S\u00ed.\nDe: Ann\nEnviado el: lunes\nold", "S\u00ed."},
        {"Portuguese header block", "Sim.\nDe: Ann\nEnviada em: segunda\nold", "Sim."},
        {"de alone is text", "Hola.\nDe: Madrid a Roma", "Hola.\nDe: Madrid a Roma"},
        {"German separator", "Zur Info.\n-----Urspr\u00fcngliche Nachricht-----\nold",
         "Zur Info."},
        {"French separator", "Pour info.\n-----Message d'origine-----\nold", "Pour info."},
        {"Spanish separator", "Ver abajo.\n-----Mensaje original-----\nold", "Ver abajo."},
        {"Portuguese separator", "Veja.\n-----Mensagem original-----\nold", "Veja."},
        {"ten underscores", "Hi\n__________\nold", "Hi"},
        {"nine underscores", "Hi\n_________\nold", "Hi\n_________\nold"},
        {"mobile sign-off", "On my way\n\nSent from my phone", "On my way"},
        {"crlf and blank paragraphs", "One\r\n\r\n   \r\n\r\nTwo", "One\n\nTwo"},
        {"fallback keeps paragraphs before trailing quotes",
         "-----\n> a\n\nMy answer\n\n> old\n> older", "-----\n> a\n\nMy answer"},
        {"forwarded message keeps everything",
         "-----\n> a\n\n---------- Forwarded message ----------\n\n> b",
         "-----\n> a\n\n---------- Forwarded message ----------\n\n> b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_own_text(std::nullopt, c.plain), c.own) << c.name;
}

TEST(OwnText, HtmlIsUsedUpToTheProgramsSignatureBlock)
{
    const std::string html = "<div>Hello Ann</div><p><br></p><div id=\"x\" class = "
                             "\"wrenhollow-signature\">Bob</div><blockquote>old</blockquote>";
    // With the signature block the HTML wins even over a plain text.
    EXPECT_EQ(extract_own_text(html, std::string("plain words")), "Hello Ann");
    // Without it, the HTML is read only when there is no plain text.
    EXPECT_EQ(extract_own_text(std::string("<p>Only html</p>"), std::nullopt), "Only html");
    EXPECT_EQ(extract_own_text(std::string("<p>Only html</p>"), std::string("plain")), "plain");
    EXPECT_EQ(extract_own_text(std::nullopt, std::nullopt), "");
    // The quoted history that a block opens right after its attribution is not the author's.
    EXPECT_EQ(extract_own_text(std::string("<div>Thanks!<br><br>On Monday Ann wrote:"
                                           "<blockquote type=\"cite\">See the file attached."
                                           "</blockquote></div>"),
                               std::nullopt),
              "Thanks!");
}

TEST(RegistrableDomain, BuiltInTableAndSystemList)
{
    struct Case {
        const char* host;
        const char* builtin;
    };
    const Case cases[] = {
        {"mail.shop.example.co.uk", "example.co.uk"},
        {"mail.shop.example.co.nz", "co.nz"},
        {"co.uk", "co.uk"},
        {"Mail.EXAMPLE.com.", "example.com"},
        {"a..b.example.org", "example.org"},
        {"localhost", "localhost"},
        {"", ""},
        {"...", ""},
        // An address is nobody's subdomain; a name ending in numbers still is.
        {"192.168.1.1", "192.168.1.1"},
        {"10.0.1.1.", "10.0.1.1"},
        {"mail.256.1.1", "1.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registrable_domain_builtin(c.host), c.builtin) << c.host;

    // A list's wildcard and exception rules, and a host that is itself a suffix.
    const std::string list = "// comment\ncom\nco.nz\n*.ck\n!www.ck\nuk\nco.uk\n";
    EXPECT_EQ(registrable_domain_with_list("mail.shop.example.co.nz", list), "example.co.nz");
    EXPECT_EQ(registrable_domain_with_list("a.b.foo.ck", list), "b.foo.ck");
    EXPECT_EQ(registrable_domain_with_list("a.www.ck", list), "www.ck");
    EXPECT_EQ(registrable_domain_with_list("co.uk", list), "co.uk");
    EXPECT_EQ(registrable_domain_with_list("x.Example.COM", list), "example.com");
    EXPECT_EQ(registrable_domain_with_list("a.b.unlisted", list), "b.unlisted");
    EXPECT_EQ(registrable_domain_with_list("10.0.1.20", list), "10.0.1.20");
    // Many labels in front change nothing.
    std::string labels;
    for (int i = 0; i < 1000; ++i)
        labels += "a.";
    EXPECT_EQ(registrable_domain_with_list(labels + "www.ck", list), "www.ck");
    EXPECT_EQ(registrable_domain_with_list(labels + "foo.ck", list), "a.foo.ck");
    EXPECT_EQ(registrable_domain_with_list(labels + "example.co.nz", list), "example.co.nz");
    // An internationalised suffix is known in its ASCII spelling too.
    const std::string idn_list = "cn\n公司.cn\n*.ボ.jp\n";
    EXPECT_EQ(registrable_domain_with_list("mail.shop.xn--55qx5d.cn", idn_list),
              "shop.xn--55qx5d.cn");
    EXPECT_EQ(registrable_domain_with_list("mail.shop.公司.cn", idn_list), "shop.公司.cn");
    EXPECT_EQ(registrable_domain_with_list("a.b.c.XN--ZDK.jp", idn_list), "b.c.xn--zdk.jp");
    // An empty list falls back to the built-in table.
    EXPECT_EQ(registrable_domain_with_list("a.example.co.uk", ""), "example.co.uk");

    // Whichever rules this machine has, the common cases agree.
    EXPECT_EQ(registrable_domain("www.bank.example.co.uk"), "example.co.uk");
    EXPECT_EQ(registrable_domain("a.b.example.com"), "example.com");
}
