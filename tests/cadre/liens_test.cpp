// Links from outside: reading each kind, the refusals that keep a hostile link from doing
// anything, the repeat guard, and what the handler shows the page.

#include "cadre/liens.hpp"

#include "coffre/comptes.hpp"
#include "faux/application_faux.hpp"
#include "faux/coeur_essai.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::cadre::liens {
namespace {

using namespace std::chrono_literals;

const std::string J20(20, 'a');
const std::string J128 = std::string(64, 'B') + std::string(63, '-') + "_";

std::string decrire(const std::optional<LienEntrant>& lien) {
    if (!lien) return "ignoré";
    if (auto* v2 = std::get_if<LienV2>(&*lien)) return std::string(nom_genre(v2->genre)) + " " + v2->jeton;
    if (auto* a = std::get_if<Appeler>(&*lien)) return "appeler " + a->numero;
    return "ouvrir";
}

TEST(Liens, LectureDesLiens) {
    struct Cas {
        std::string lien, attendu;
    };
    const Cas cas[] = {
        // tel and callto: the plus and the digits, percent-decoding first, parameters cut.
        {"tel:+262 692 12 34 56", "appeler +262692123456"},
        {"tel:%2B262692123456", "appeler +262692123456"},
        {"callto://0692123456;ext=12", "appeler 0692123456"},
        {"TEL:abc", "ignoré"},
        // sip: numbers, digit groups, names.
        {"sip:0692123456@standard.cabinet.re", "appeler 0692123456"},
        {"sip:06.92.12.34.56@sip.exemple.fr;transport=tcp", "appeler 0692123456"},
        {"sip:accueil@sip.exemple.fr", "appeler sip:accueil@sip.exemple.fr"},
        {"sips:bureau2@standard.cabinet.re:5061", "appeler sip:bureau2@standard.cabinet.re:5061"},
        {"sip:0692123456", "appeler 0692123456"},
        {"sip:accueil", "ignoré"},
        {"sip:acc<ueil@sip.exemple.fr", "ignoré"},
        // Any host: the user confirms what is dialled.
        {"sip:accueil@autre.example", "appeler sip:accueil@autre.example"},
        {"sips:0692123456@autre.example", "appeler 0692123456"},
        {"sip:acc\tueil@autre.example", "ignoré"},
        // quorlin: paths and queries, the path's case counts, the scheme's does not.
        {"quorlin:0692123456", "appeler 0692123456"},
        {"quorlin://appeler/0692 12 34 56", "appeler 0692123456"},
        {"quorlin://ouvrir", "ouvrir"},
        {"quorlin:", "ouvrir"},
        {"quorlin://accueil", "ouvrir"},
        {"quorlin://?numero=abc", "ignoré"},
        {"QUORLIN://groupe?jeton=" + J20, "groupe " + J20},
        {"quorlin://GROUPE?jeton=" + J20, "ouvrir"},
        {"quorlin://invitation/?jeton=" + J20 + "&x=1", "invitation " + J20},
        {"quorlin://message?jeton=" + J20.substr(1), "ignoré"},
        {"quorlin://message?jeton=" + J128, "message " + J128},
        {"quorlin://message?jeton=" + J128 + "x", "ignoré"},
        {"quorlin://message?jeton=" + J20 + ".", "ignoré"},
        {"quorlin://message?jeton=court&jeton=" + J20, "ignoré"},
        // The product site's web links.
        {"https://quorlin.re/g/" + J20, "groupe " + J20},
        {"https://www.quorlin.re/g/" + J20 + "/?x#y", "groupe " + J20},
        {"HTTPS://QUORLIN.RE:443/i/" + J20, "invitation " + J20},
        {"https://quorlin.re/G/" + J20, "ignoré"},
        {"https://quorlin.re/g/" + J20 + "/plus", "ignoré"},
        {"https://quorlin.re:8443/g/" + J20, "ignoré"},
        {"http://quorlin.re/g/" + J20, "ignoré"},
        {"https://quorlin.re.pirate.example/g/" + J20, "ignoré"},
        // Quotes and spaces around an argument.
        {"  \"tel:0692123456\" ", "appeler 0692123456"},
        // A tab inside a number is white space, raw or escaped.
        {"tel:0692\t123456", "appeler 0692123456"},
        {"tel:0692%09 12 34 56", "appeler 0692123456"},
        // Control characters, raw or escaped, and overlong texts are refused whole.
        {"tel:0692%0A123456", "ignoré"},

        {"quorlin://ouvrir%00", "ignoré"},
        {"quorlin://appeler/0692%C2%85123456", "ignoré"},
        {"sip:accueil%0D@sip.exemple.fr", "ignoré"},
        {"tel:" + std::string(LONGUEUR_LIEN_MAX, '1'), "ignoré"},
        {"mailto:a@b.fr", "ignoré"},
        {"sans deux-points", "ignoré"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.lien);
        EXPECT_EQ(decrire(lire_lien(c.lien)), c.attendu);
    }
}

TEST(Liens, JetonEtForme) {
    EXPECT_EQ(valider_jeton_lien("  " + J20 + " "), J20);
    EXPECT_FALSE(valider_jeton_lien(std::string(19, 'a')));
    EXPECT_FALSE(valider_jeton_lien(std::string(129, 'a')));
    EXPECT_FALSE(valider_jeton_lien(std::string(25, 'a') + "+"));
    EXPECT_EQ(serialiser_lien_v2({GenreLien::Groupe, J20}), R"({"genre":"groupe","jeton":")" + J20 + "\"}");
}

TEST(Liens, AntiDoublon) {
    AntiDoublon garde;
    const auto t0 = std::chrono::steady_clock::now();
    const LienEntrant a = Appeler{"0692123456"}, b = Ouvrir{};
    EXPECT_TRUE(garde.accepter(a, t0));
    EXPECT_FALSE(garde.accepter(a, t0 + 2999ms));
    // Dropped repeats do not extend the time; a clock going back counts as within it.
    EXPECT_TRUE(garde.accepter(a, t0 + 3000ms));
    EXPECT_FALSE(garde.accepter(a, t0 + 1000ms));
    // A, B, A: each is new against the last one handled.
    EXPECT_TRUE(garde.accepter(b, t0 + 3100ms));
    EXPECT_TRUE(garde.accepter(a, t0 + 3200ms));
    EXPECT_FALSE(garde.accepter(Appeler{"0692123456"}, t0 + 3300ms));
}

struct LiensEssai : ::testing::Test, faux::ApplicationFaux {
    faux::CoeurEssai noyau;
    LiensEssai() {
        EXPECT_TRUE(bureau.creer_fenetre(configuration::fenetre_principale()).ok());
        application.coffre = noyau.coffre;
        application.coeur = noyau.coeur;
        EXPECT_TRUE(noyau.coffre->ecrire(coffre::coffre::entrees::COMPTE_SIP,
                                         R"({"utilisateur":"alice","motDePasse":"x","domaine":"sip.exemple.fr",)"
                                         R"("proxy":"","identifiantAuth":"","nomAffiche":"","transport":"udp"})")
                        .ok());
    }
    ~LiensEssai() override { application.coeur.reset(); }
    std::vector<std::string> evenements() const {
        std::vector<std::string> r;
        for (const auto& e : bureau.evenements()) r.push_back(e.nom + " " + e.charge);
        return r;
    }
};

// A number is shown for the user to confirm, never dialled by the link; the window comes forward
// once for two arrivals of the same link.
TEST_F(LiensEssai, UnNumeroAttendLaConfirmation) {
    traiter_lien(application, "sip:accueil@sip.exemple.fr");
    traiter_lien(application, "sip:accueil@sip.exemple.fr");
    EXPECT_EQ(evenements(), std::vector<std::string>{R"(lien_appel {"numero":"sip:accueil@sip.exemple.fr"})"});
    EXPECT_EQ(commande("lien_appel_en_attente"), resolu(R"("sip:accueil@sip.exemple.fr")"));
    EXPECT_EQ(commande("lien_appel_en_attente"), resolu("null"));
    {
        std::lock_guard verrou(noyau.coeur->verrou);
        EXPECT_TRUE(noyau.coeur->etat.appels.empty());
    }
    const auto ops = bureau.operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "focaliser main"), 1);

    // Hostile links do nothing at all, not even bring the window forward.
    for (const char* hostile : {"sip:x y@autre.example", "tel:06%0A12", "quorlin://?numero=abc"})
        traiter_lien(application, hostile);
    EXPECT_EQ(bureau.operations(), ops);
}

// The newer account-service link replaces the one the page has not taken; a second start
// brings the window forward and reads its arguments after the program path.
TEST_F(LiensEssai, SecondeInstanceEtLienEnAttente) {
    const std::string j2 = std::string(30, 'z');
    sur_seconde_instance(application, {"/usr/bin/quorlin-ruziz", "--minimise", "quorlin://invitation?jeton=" + J20});
    sur_seconde_instance(application, {"/usr/bin/quorlin-ruziz", "quorlin://message?jeton=" + j2});
    EXPECT_EQ(evenements(), (std::vector<std::string>{R"(lien_v2 {"genre":"invitation","jeton":")" + J20 + "\"}",
                                                      R"(lien_v2 {"genre":"message","jeton":")" + j2 + "\"}"}));
    EXPECT_EQ(commande("lien_v2_en_attente"), resolu(R"({"genre":"message","jeton":")" + j2 + "\"}"));
    EXPECT_EQ(commande("lien_v2_en_attente"), resolu("null"));

    // A second start without a link only brings the window forward.
    const auto avant = bureau.operations().size();
    sur_seconde_instance(application, {"/usr/bin/quorlin-ruziz"});
    const auto ops = bureau.operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(avant), ops.end()),
              (std::vector<std::string>{"deminimiser main", "montrer main", "focaliser main"}));
}

}  // namespace
}  // namespace quorlin::cadre::liens
