#include "commun/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quorlin::commun::url;

TEST(Url, PartiesExtraites) {
    struct Cas {
        std::string_view texte;
        std::string_view schema, utilisateur, hote;
        std::optional<std::uint16_t> port;
        std::string_view chemin;
        std::optional<std::string_view> requete, fragment;
        std::string_view origine;
    };
    const Cas cas[] = {
        {"https://exemple.com", "https", "", "exemple.com", {}, "/", {}, {}, "https://exemple.com"},
        {"HTTPS://Exemple.COM:443/A/b?Q=1#F", "https", "", "exemple.com", {}, "/A/b", "Q=1", "F",
         "https://exemple.com"},
        {"http://localhost:80", "http", "", "localhost", {}, "/", {}, {}, "http://localhost"},
        {"http://127.0.0.1:8080/api", "http", "", "127.0.0.1", 8080, "/api", {}, {},
         "http://127.0.0.1:8080"},
        {"https://relais.exemple.com:8443/postes/?", "https", "", "relais.exemple.com", 8443,
         "/postes/", "", {}, "https://relais.exemple.com:8443"},
        {"http://exemple.com:443/", "http", "", "exemple.com", 443, "/", {}, {},
         "http://exemple.com:443"},
        {"https://exemple.com:00443", "https", "", "exemple.com", {}, "/", {}, {},
         "https://exemple.com"},
        {"https://exemple.com:65535", "https", "", "exemple.com", 65535, "/", {}, {},
         "https://exemple.com:65535"},
        {"https://Jean:s%C3%A9cret@exemple.com/", "https", "Jean:s%C3%A9cret", "exemple.com", {},
         "/", {}, {}, "https://exemple.com"},
        {"https://[2001:DB8::1]:8443/x", "https", "", "[2001:db8::1]", 8443, "/x", {}, {},
         "https://[2001:db8::1]:8443"},
        {"http://[::ffff:127.0.0.1]", "http", "", "[::ffff:127.0.0.1]", {}, "/", {}, {},
         "http://[::ffff:127.0.0.1]"},
        {"https://exemple.com#a?b", "https", "", "exemple.com", {}, "/", {}, "a?b",
         "https://exemple.com"},
        {"https://exemple.com?x=/a@b", "https", "", "exemple.com", {}, "/", "x=/a@b", {},
         "https://exemple.com"},
        {"https://exemple.com/caf%C3%A9/\xc3\xa9t\xc3\xa9", "https", "", "exemple.com", {},
         "/caf%C3%A9/\xc3\xa9t\xc3\xa9", {}, {}, "https://exemple.com"},
        {"https://good.com#@evil.com", "https", "", "good.com", {}, "/", {}, "@evil.com",
         "https://good.com"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto lu = analyser_url(c.texte);
        ASSERT_TRUE(lu.ok()) << lu.erreur();
        EXPECT_EQ(lu->schema, c.schema);
        EXPECT_EQ(lu->utilisateur, c.utilisateur);
        EXPECT_EQ(lu->hote, c.hote);
        EXPECT_EQ(lu->port, c.port);
        EXPECT_EQ(lu->chemin, c.chemin);
        EXPECT_EQ(lu->requete, c.requete);
        EXPECT_EQ(lu->fragment, c.fragment);
        EXPECT_EQ(origine(*lu), c.origine);
    }
}

TEST(Url, AdressesRefusees) {
    for (std::string_view texte : {
             "",
             "exemple.com",
             "//exemple.com/",
             "ftp://exemple.com/",
             "javascript://exemple.com/%0Aalert(1)",
             "file:///etc/passwd",
             "https:exemple.com",
             "https:/exemple.com",
             "https://",
             "https:///chemin",
             "https://:443/",
             " https://exemple.com",
             "https://exemple.com ",
             "https://exem ple.com",
             "https://exemple.com/a b",
             "https://exemple.com/\t",
             "https://exemple.com/a\nb",
             "https://exemple.com/\x7f",
             "https://exemple.com\\@evil.com/",
             "https://evil.com\\.exemple.com/",
             "https://exemple.com/\\evil.com",
             "https://a@b@evil.com/",
             "https://exemple.com:/",
             "https://exemple.com:0/",
             "https://exemple.com:65536/",
             "https://exemple.com:123456/",
             "https://exemple.com:-1/",
             "https://exemple.com:80a/",
             "https://exemple.com:443:443/",
             "https://exem%70le.com/",
             "https://ex\xc3\xa9mple.com/",
             "https://exemple.com;evil.com/",
             "https://[::1/",
             "https://[::1]x/",
             "https://[zz::1]/",
             "https://[fe80::1%25eth0]/",
             "https://[127.0.0.1]/",
             "https://jean<@exemple.com/",
             "https://exemple.com/%zz",
             "https://exemple.com/%4",
             "https://exemple.com/?q=%",
             "https://exemple.com/#%g0",
         }) {
        SCOPED_TRACE(texte);
        auto lu = analyser_url(texte);
        ASSERT_FALSE(lu.ok());
        EXPECT_EQ(lu.erreur(), "Adresse invalide.");
    }
}

TEST(Url, MemeHoteExactSansPrefixeNiSuffixe) {
    struct Cas { std::string_view url, hote; bool attendu; };
    const Cas cas[] = {
        {"http://localhost:8080/x", "localhost", true},
        {"http://LOCALHOST/", "localhost", true},
        {"http://localhost/", "LocalHost", true},
        {"http://localhost.exemple.com/", "localhost", false},
        {"http://localhostx/", "localhost", false},
        {"http://evillocalhost/", "localhost", false},
        {"http://localhost./", "localhost", false},
        {"http://localhost@evil.com/", "localhost", false},
        {"http://127.0.0.1/", "127.0.0.1", true},
        {"http://127.0.0.1.evil.com/", "127.0.0.1", false},
        {"http://[::1]:8080/", "[::1]", true},
        {"http://[::1]/", "::1", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.url);
        auto lu = analyser_url(c.url);
        ASSERT_TRUE(lu.ok());
        EXPECT_EQ(meme_hote(*lu, c.hote), c.attendu);
    }
}

TEST(Url, EncodageDUnComposant) {
    struct Cas { std::string_view texte, composant, formulaire; };
    const Cas cas[] = {
        {"", "", ""},
        {"AZaz09-._", "AZaz09-._", "AZaz09-._"},
        {"~", "~", "%7E"},
        {"*", "%2A", "*"},
        {"a/b", "a%2Fb", "a%2Fb"},
        {"a?b#c", "a%3Fb%23c", "a%3Fb%23c"},
        {"100%", "100%25", "100%25"},
        {"a b", "a%20b", "a+b"},
        {"+33 6 12", "%2B33%206%2012", "%2B33+6+12"},
        {"A&B=C", "A%26B%3DC", "A%26B%3DC"},
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
        {std::string_view("\0\n\xff", 3), "%00%0A%FF", "%00%0A%FF"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(encoder_composant_url(c.texte), c.composant);
        EXPECT_EQ(encoder_formulaire(c.texte), c.formulaire);
    }
}

TEST(Url, RequeteConstruiteDansLOrdre) {
    Requete requete;
    EXPECT_TRUE(requete.vide());
    EXPECT_EQ(requete.texte(), "");
    requete.ajouter("numero", "+33 6").ajouter("organisation", "A&B").ajouter("vide", "");
    EXPECT_FALSE(requete.vide());
    EXPECT_EQ(requete.texte(), "numero=%2B33+6&organisation=A%26B&vide=");
}

}  // namespace
