/*
 * Checks how a station keeps its copy of the switchboard's directory, against a fake switchboard.
 * A test publishes a directory with its tag, calls `relire_annuaire` on the core, then compares
 * what the fake received with what the core's state, the cache file and the published states hold.
 * `AvecStandard` adds the fake and a written account to a bench: a bare core for the reading
 * rules, or a core with an engine, whose received commands show the STUN server following the
 * directory.
 */
#include "standard/annuaire_standard.hpp"

#include "coeur/banc_moteur.hpp"
#include "coeur/superviseur.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorlin::standard::annuaire_standard {
namespace {

using namespace std::chrono_literals;
using Json = faux::Standard::Json;

const auto& COMPTE = essais::COMPTE_POSTE;

// The version is repeated in the label of post 201, so a test can tell which directory the derived
// tables came from: "v2" gives "Accueil v2". Without `stun` the `reseau` key is left out.
Json annuaire(const std::string& version, std::optional<std::string> stun = {}) {
    Json a{{"version", version},
           {"cabinets", Json::array({{{"cabinet", "Cabinet Nord"},
                                      {"organisation", "org-1"},
                                      {"postes", Json::array({{{"nom", "Accueil " + version}, {"cible", "201"}}})}}})}};
    if (stun) a["reseau"] = {{"stun", *stun}};
    return a;
}

std::string lire_fichier(const std::filesystem::path& chemin) {
    std::ifstream f(chemin);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The bench is a base class, so its vault exists before the constructor's body writes the account
// into it. A core without that account gets no directory, as NonRelie shows.
template <class Banc>
struct AvecStandard : Banc {
    faux::Standard standard;
    template <class... A>
    explicit AvecStandard(A&&... a) : Banc(std::forward<A>(a)...) {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*this->coffre, COMPTE);
    }
    // The tag goes in as the raw header value, with its own quotes. Change it along with the
    // directory: a read that sends the tag still in force is answered 304. The station sees
    // nothing new until it reads again.
    void publier(const Json& a, const std::string& etag) {
        standard.commander({{"commande", "donnee"}, {"nom", "annuaire"}, {"valeur", a}});
        standard.commander({{"commande", "donnee"}, {"nom", "etag_annuaire"}, {"valeur", etag}});
    }
    // Looks at the last request received, so call it right after a read; at least one request must
    // have been made. An empty result means the read was unconditional.
    std::optional<std::string> if_none_match() {
        const auto r = standard.requetes().back();
        if (!r["entetes"].contains("if-none-match")) return std::nullopt;
        return r["entetes"]["if-none-match"].template get<std::string>();
    }
};

struct BancAnnuaire : AvecStandard<faux::CoeurEssai> {
    std::filesystem::path fichier() { return chemin("annuaire-standard.json"); }
    // The result is returned by value, so it stays usable after the lock is released.
    template <class F>
    auto lire(F f) {
        std::lock_guard verrou(coeur->verrou);
        return f(coeur->etat);
    }
};

TEST(AnnuaireStandard, RelectureConditionnelle) {
    BancAnnuaire banc;
    banc.publier(annuaire("v1"), "\"e1\"");
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    EXPECT_FALSE(banc.if_none_match());
    // Installed, derived tables included, and kept in the cache file, atomically written.
    EXPECT_EQ(banc.lire([](auto& e) { return e.libelle_par_poste.at("201"); }), "Accueil v1");
    const auto garde = lire_fichier(banc.fichier());
    auto lu = commun::json::analyser(garde);
    ASSERT_TRUE(lu);
    EXPECT_EQ((*lu)["schema"], 2);
    EXPECT_EQ((*lu)["etag"], "\"e1\"");
    EXPECT_EQ((*lu)["version"], "v1");
    EXPECT_FALSE(std::filesystem::exists(banc.chemin("annuaire-standard.tmp")));

    // Unchanged: 304, and nothing is written, installed or published.
    const auto publies = banc.pont->etats().size();
    // The file's time is set to the clock's epoch as a marker: compared with the real time of the
    // first write, a second write made within the same tick could go unnoticed.
    std::filesystem::last_write_time(banc.fichier(), std::filesystem::file_time_type{});
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    EXPECT_EQ(banc.if_none_match(), "\"e1\"");
    EXPECT_EQ(banc.standard.requetes().size(), 2u);
    EXPECT_EQ(std::filesystem::last_write_time(banc.fichier()), std::filesystem::file_time_type{});
    EXPECT_EQ(banc.pont->etats().size(), publies);

    // A new one under a new tag.
    banc.publier(annuaire("v2"), "W/\"e2\"");
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.annuaire_etag; }), "W/\"e2\"");
    EXPECT_EQ(banc.lire([](auto& e) { return e.libelle_par_poste.at("201"); }), "Accueil v2");
}

// A held tag is sent back if it comes from the current schema and can stand in a header. A line
// break, a byte outside ASCII or an empty tag makes the read unconditional, and it still succeeds.
// The last case is sent although it matches nothing published.
TEST(AnnuaireStandard, EtiquettesNonEnvoyees) {
    BancAnnuaire banc;
    banc.publier(annuaire("v1"), "\"e1\"");
    struct Cas {
        std::optional<std::string> etag;
        std::uint32_t schema;
        std::optional<std::string> envoye;
    };
    const Cas cas[] = {
        {"\"e1\"", 1, std::nullopt},   // an older file's tag: the read is unconditional
        {"a\nb", 2, std::nullopt},
        {"caf\xc3\xa9", 2, std::nullopt},
        {"", 2, std::nullopt},
        {"\"e0\"", 2, "\"e0\""},
    };
    for (const auto& c : cas) {
        {
            // Set again for each case, because the previous read has installed the published tag
            // and the current schema.
            std::lock_guard verrou(banc.coeur->verrou);
            banc.coeur->etat.lien.annuaire_etag = c.etag;
            banc.coeur->etat.lien.annuaire_schema = c.schema;
        }
        ASSERT_TRUE(relire_annuaire(banc.coeur));
        EXPECT_EQ(banc.if_none_match(), c.envoye) << c.etag.value_or("-");
    }
}

TEST(AnnuaireStandard, PosteRevoqueEtAutresRefus) {
    BancAnnuaire banc;
    banc.publier(annuaire("v1", "stun:relais.exemple.re:3478"), "\"e1\"");
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    EXPECT_EQ(banc.pont->etats().back()["poste"]["relaisMedia"], "stun:relais.exemple.re:3478");

    // Another refusal or an unreadable directory only logs; the held one stays.
    banc.standard.incident({{"chemin", "/postes/annuaire"}, {"statut", 403}});
    EXPECT_FALSE(relire_annuaire(banc.coeur));
    banc.standard.incident({{"chemin", "/postes/annuaire"}, {"statut", 200}, {"corps", "[1]"}});
    EXPECT_FALSE(relire_annuaire(banc.coeur));
    EXPECT_TRUE(std::filesystem::exists(banc.fichier()));
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.annuaire_version; }), "v1");

    // A refused occupant session ends that session on the station; the station itself is still
    // known, so its directory stays.
    client_standard::definir_jeton_occupant(COMPTE.utilisateur, "jeton-refuse-0123456789");
    // This 401 and the one further down share their status; the body tells them apart. A `motif`
    // of occupant_x ends the session, while an `erreur` of inconnu drops the directory.
    banc.standard.incident({{"chemin", "/postes/annuaire"}, {"statut", 401}, {"corps", R"({"motif":"occupant_x"})"}});
    EXPECT_FALSE(relire_annuaire(banc.coeur));
    EXPECT_TRUE(std::filesystem::exists(banc.fichier()));
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.annuaire_version; }), "v1");
    EXPECT_FALSE(client_standard::lire_jeton_occupant(COMPTE.utilisateur));
    EXPECT_EQ(banc.lire([](auto& e) { return e.lien.occupant ? e.lien.occupant->fin : std::nullopt; }),
              "Votre session sur ce poste est terminée : identifiez-vous de nouveau.");

    // The switchboard no longer knows the station: the directory, its file and its STUN go.
    banc.standard.incident({{"chemin", "/postes/annuaire"}, {"statut", 401}, {"corps", R"({"erreur":"inconnu"})"}});
    EXPECT_FALSE(relire_annuaire(banc.coeur));
    EXPECT_FALSE(std::filesystem::exists(banc.fichier()));
    banc.lire([](auto& e) {
        EXPECT_FALSE(e.lien.annuaire);
        EXPECT_EQ(e.lien.annuaire_schema, 0u);
        EXPECT_FALSE(e.lien.annuaire_etag);
        return 0;
    });
    EXPECT_TRUE(banc.pont->etats().back()["poste"]["relaisMedia"].is_null());
    // The next read is unconditional.
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    EXPECT_FALSE(banc.if_none_match());
}

TEST(AnnuaireStandard, NonRelie) {
    faux::CoeurEssai banc;
    EXPECT_FALSE(relire_annuaire(banc.coeur));
}

struct BancMoteurStandard : AvecStandard<coeur::essai::BancMoteur> {
    explicit BancMoteurStandard(const std::string& scenario) : AvecStandard<coeur::essai::BancMoteur>(false, true, scenario) {}
    // The spaces on both sides keep a name from matching inside a longer word; `p + 1` drops the
    // first one, so a result begins with the command itself. The list keeps the journal's order.
    std::vector<std::string> commandes() {
        std::vector<std::string> vues;
        for (const auto& l : journal_faux())
            for (const char* nom : {" uanew ", " uadel ", " uastun "})
                if (auto p = l.find(nom); p != std::string::npos) vues.push_back(l.substr(p + 1));
        return vues;
    }
};

TEST(AnnuaireStandard, LeStunSuitLAnnuaire) {
    BancMoteurStandard banc(coeur::essai::evenement_inscription("uanew", "REGISTER_OK", coeur::essai::AOR_STANDARD) +
                            "uastun repondre\n");
    coeur::superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == coeur::coeur::EtatInscription::Inscrit; }));
    banc.publier(annuaire("v1", "stun:relais.exemple.re:3478"), "\"e1\"");
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    // The first command is the uanew of the registration awaited above, the second the uastun
    // caused by the new directory.
    ASSERT_TRUE(moteur::essai::attendre_que([&] { return banc.commandes().size() == 2; }));
    EXPECT_TRUE(banc.commandes()[1].starts_with("uastun")) << banc.commandes()[1];
    EXPECT_NE(banc.commandes()[1].find("stun:relais.exemple.re:3478"), std::string::npos);
    // The same server again: the engine is left alone.
    banc.publier(annuaire("v2", "stun:relais.exemple.re:3478"), "\"e2\"");
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    // An absence gives no event to wait for, so a late command is given 200 ms to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(banc.commandes().size(), 2u);
}

TEST(AnnuaireStandard, MoteurSansStunSurPlaceRecreeLeCompte) {
    BancMoteurStandard banc(coeur::essai::evenement_inscription("uanew", "REGISTER_OK", coeur::essai::AOR_STANDARD) +
                            "uastun refuser unknown command\nuadel repondre\n");
    coeur::superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == coeur::coeur::EtatInscription::Inscrit; }));
    banc.publier(annuaire("v1", "stun:relais.exemple.re:3478"), "\"e1\"");
    ASSERT_TRUE(relire_annuaire(banc.coeur));
    // Four commands, in this order: uanew for the first registration, uastun refused, uadel, then
    // uanew again. An engine that cannot change the server in place thus gets it through a new
    // account.
    ASSERT_TRUE(moteur::essai::attendre_que([&] { return banc.commandes().size() == 4; }));
    const auto c = banc.commandes();
    EXPECT_TRUE(c[1].starts_with("uastun"));
    EXPECT_TRUE(c[2].starts_with("uadel"));
    // Registered again with the directory's server in its line.
    EXPECT_TRUE(c[3].starts_with("uanew"));
}

}  // namespace
}  // namespace quorlin::standard::annuaire_standard
