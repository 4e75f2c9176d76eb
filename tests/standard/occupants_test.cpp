// A shared station's sign-in, sign-out and refresh against the fake switchboard.

#include "coeur/poste.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/erreur_standard.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/occupant.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace quorlin::standard::occupant {
namespace {

namespace cs = client_standard;
using Json = faux::Standard::Json;

const auto& COMPTE = essais::COMPTE_POSTE;

// A shared station joined to the fake switchboard, with m-1 as its one usable member. The base is
// built first, so coeur, coffre and pont outlive the switchboard.
struct BancOccupants : faux::CoeurEssai {
    faux::Standard standard;
    BancOccupants() {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE);
        // The data is there to test the reader as well: "inactiviteMinute" is one letter short of
        // the real name and holds text, one member has an empty id and another a blank name.
        standard.commander({{"commande", "donnee"},
                            {"nom", "occupants"},
                            {"valeur",
                             {{"poste", {{"id", "201"}, {"libelle", "Accueil"}}},
                              {"partage", true},
                              {"inactiviteMinutes", 15},
                              {"inactiviteMinute", "ignoré"},
                              {"membres", Json::array({{{"id", "m-1"}, {"nom", "Inès"}, {"codeRegle", true}},
                                                       {{"id", ""}, {"nom", "Sans id"}},
                                                       {{"id", "m-3"}, {"nom", "  "}}})}}}});
        standard.commander({{"commande", "donnee"}, {"nom", "codes"}, {"valeur", {{"m-1", "1234"}}}});
    }
    // The client keeps the token by user name, outside coeur, so one left here could still be set
    // for the next test in the same process.
    ~BancOccupants() { cs::definir_jeton_occupant(COMPTE.utilisateur, std::nullopt); }
    // Returns a copy taken under the lock, so the checks can read it without holding verrou.
    std::optional<coeur::coeur::OccupantPoste> bloc() {
        std::lock_guard verrou(coeur->verrou);
        return coeur->etat.lien.occupant;
    }
    // Two empty messages stand for an occupant's list; a count of 0 later shows that it was
    // cleared.
    void garder_messages() {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.messages_poste.resize(2);
    }
    std::size_t messages() {
        std::lock_guard verrou(coeur->verrou);
        return coeur->etat.lien.messages_poste.size();
    }
};

// Whether the log holds `code` as a number of its own (not inside a longer one, a port say).
bool code_dans(const std::string& journal, const std::string& code) {
    // An index past the end is not a digit, so a code that closes the log still counts. Below, i
    // == 0 is tested before chiffre(i - 1), because subtracting from 0 would wrap. Looking for
    // "1234", the log "51234" gives no match.
    const auto chiffre = [&](std::size_t i) { return i < journal.size() && journal[i] >= '0' && journal[i] <= '9'; };
    // The search resumes one character further on, so a rejected match does not hide a later or
    // overlapping one.
    for (auto i = journal.find(code); i != std::string::npos; i = journal.find(code, i + 1))
        if ((i == 0 || !chiffre(i - 1)) && !chiffre(i + code.size())) return true;
    return false;
}

// Follows one session in order: read the members, try refused arguments, a wrong code and the
// right one, refresh, then sign out. Later steps use what earlier ones left, above all the token.
// The capture runs throughout, so the log can be searched at the end.
TEST(Occupants, IdentificationPuisSortie) {
    commun::journaliseur::installer_journaliseur();
    BancOccupants banc;
    // Only this process's lines: the fake switchboard, started before, keeps its own stream.
    faux::ErreurStandardCapturee journal;
    auto lus = relire_occupants(banc.coeur);
    ASSERT_TRUE(lus) << lus.erreur();
    // Members without an id or with a blank name are not offered.
    EXPECT_EQ(commun::json::ecrire(occupants_page(*lus)),
              R"({"organisation":null,"poste":{"id":"201","libelle":"Accueil"},"partage":true,"inactiviteMinutes":15,)"
              R"("occupant":null,"membres":[{"id":"m-1","nom":"Inès","libelleRole":null,"codeRegle":true}]})");
    ASSERT_TRUE(banc.bloc());
    EXPECT_TRUE(banc.bloc()->partage);
    EXPECT_EQ(banc.bloc()->poste, "Accueil");

    // Arguments refused before anything is sent.
    const auto envoyees = banc.standard.requetes().size();
    // The members are empty, 201 bytes long or broken by a line feed; the codes are not exactly
    // four digits.
    const std::pair<std::string, std::string> refuses[] = {
        {"", "1234"}, {std::string(201, 'm'), "1234"}, {"m\n1", "1234"},
        {"m-1", "123"}, {"m-1", "12345"}, {"m-1", "12a4"}, {"m-1", "12 4"},
    };
    for (const auto& [membre, code] : refuses)
        EXPECT_FALSE(identifier_occupant(banc.coeur, membre, code)) << membre << " " << code;
    EXPECT_EQ(banc.standard.requetes().size(), envoyees);
    // 200 bytes is a valid member, the switchboard just does not know it.
    EXPECT_EQ(identifier_occupant(banc.coeur, std::string(200, 'm'), "1234").erreur(),
              "Cette personne ne peut pas s'identifier sur ce poste.");

    EXPECT_EQ(identifier_occupant(banc.coeur, "m-1", "9999").erreur(), "Code incorrect, encore 2 essais.");
    banc.garder_messages();
    const auto nom = identifier_occupant(banc.coeur, "m-1", "1234");
    ASSERT_TRUE(nom) << nom.erreur();
    EXPECT_EQ(*nom, "Inès");
    // Sign-in keeps one token in two places, the client and coffre, and drops the messages held
    // until then.
    const auto jeton = cs::lire_jeton_occupant(COMPTE.utilisateur);
    ASSERT_TRUE(jeton);
    EXPECT_EQ(banc.coffre->entrees().at("occupant-poste"), *jeton);
    EXPECT_EQ(banc.messages(), 0u);
    EXPECT_EQ(banc.bloc()->personne, (coeur::coeur::ReferenceOccupant{"m-1", "Inès"}));
    // The sign-in request carried the code in order and no occupant header; the later ones carry the
    // token, which never reaches the page.
    const auto requetes = banc.standard.requetes();
    bool vu = false;
    std::string identification;
    for (const auto& r : requetes) {
        // The sign-ins for the unknown member, the wrong code and the right code all pass here,
        // and identification keeps the body of the last.
        if (r["methode"] == "POST" && r["chemin"] == "/postes/occupant") {
            identification = r["corps"];
            EXPECT_FALSE(r["entetes"].contains("x-occupant-poste"));
        }
        // Each presence request overwrites vu, so it tells whether the latest one carried the
        // token.
        if (r["chemin"] == "/postes/presence") vu = r["entetes"].value("x-occupant-poste", "") == *jeton;
    }
    EXPECT_EQ(identification, R"({"code":"1234","membreId":"m-1"})");
    EXPECT_TRUE(vu);
    for (const auto& etat : banc.pont->etats()) EXPECT_EQ(etat.dump().find(*jeton), std::string::npos);

    // A later refresh shows the occupant.
    ASSERT_TRUE(relire_occupants(banc.coeur));
    EXPECT_EQ(banc.bloc()->personne, (coeur::coeur::ReferenceOccupant{"m-1", "Inès"}));

    banc.garder_messages();
    // Signing out undoes the sign-in everywhere: the client's token, the coffre entry, the person
    // shown and the messages.
    ASSERT_TRUE(changer_occupant(banc.coeur));
    EXPECT_FALSE(cs::lire_jeton_occupant(COMPTE.utilisateur));
    EXPECT_FALSE(banc.coffre->entrees().contains("occupant-poste"));
    EXPECT_FALSE(banc.bloc()->personne);
    EXPECT_EQ(banc.messages(), 0u);

    // Neither code tried, wrong or right, reached the log; nor did the token.
    for (const auto* code : {"1234", "9999"}) EXPECT_FALSE(code_dans(journal.contenu(), code)) << code;
    EXPECT_EQ(journal.contenu().find(*jeton), std::string::npos);
}

// The code sent is the right one, but each incident replaces the fake's own answer, so what varies
// is how the client reads the reply.
TEST(Occupants, RefusDIdentification) {
    BancOccupants banc;
    ::setenv("TZ", "UTC", 1);
    struct Cas {
        int statut;
        std::string corps;
        std::string attendu;
    };
    // With 2 tries or 1 left the count is shown, with its singular; negative or missing, it is
    // left out. A block until 10:45 at +02:00 reads 08:45 because TZ is set to UTC above, and a
    // date without a time falls back to 15 minutes. A 200 is refused as well when the token has 15
    // characters or a space, or when the occupant is missing.
    const Cas cas[] = {
        {400, "{}", "Le code fait 4 chiffres."},
        {403, R"({"motif":"code_faux","essaisRestants":2})", "Code incorrect, encore 2 essais."},
        {403, R"({"motif":"code_faux","essaisRestants":1})", "Code incorrect, encore 1 essai."},
        {403, R"({"motif":"code_faux","essaisRestants":-1})", "Code incorrect."},
        {403, R"({"motif":"code_faux"})", "Code incorrect."},
        {409, R"({"motif":"concurrence"})", "Une autre identification se termine sur ce poste : réessayez."},
        {409, R"({"motif":"code_non_regle"})", "Code à régler dans la console (Mon compte › Ma sécurité)."},
        {429, R"({"motif":"bloque","jusqua":"2026-01-01T10:45:00+02:00"})", "Trop d'essais : réessayez à 08:45."},
        {429, R"({"motif":"bloque","jusqua":"2026-01-01"})", "Trop d'essais : réessayez dans 15 minutes."},
        {429, "{}", "Trop d'identifications sur ce poste : réessayez dans une minute."},
        {200, R"({"jeton":"abcdefghijklmno","occupant":{"id":"m-1","nom":"I"}})", "Réponse du standard illisible."},
        {200, R"({"jeton":"abcdefgh ijklmnopq","occupant":{"id":"m-1","nom":"I"}})", "Réponse du standard illisible."},
        {200, R"({"jeton":"abcdefghijklmnopq"})", "Réponse du standard illisible."},
    };
    for (const auto& c : cas) {
        banc.standard.incident({{"chemin", "/postes/occupant"}, {"statut", c.statut}, {"corps", c.corps}});
        EXPECT_EQ(identifier_occupant(banc.coeur, "m-1", "1234").erreur(), c.attendu) << c.corps;
    }
    // None of them opened a session.
    EXPECT_FALSE(cs::lire_jeton_occupant(COMPTE.utilisateur));
    EXPECT_FALSE(banc.coffre->entrees().contains("occupant-poste"));
    ::unsetenv("TZ");
}

TEST(Occupants, SessionDisparueOuRefusee) {
    BancOccupants banc;
    ASSERT_TRUE(identifier_occupant(banc.coeur, "m-1", "1234"));
    // The switchboard ended the session by itself: the next refresh finds nobody.
    banc.standard.commander({{"commande", "occupant"}, {"utilisateur", COMPTE.utilisateur}, {"jeton", nullptr}});
    // This answer names no occupant. As nothing was refused, the refresh clears the session
    // quietly and fin stays empty.
    banc.standard.incident({{"chemin", "/postes/occupants"}, {"statut", 200}, {"corps", R"({"partage":true})"}});
    banc.garder_messages();
    ASSERT_TRUE(relire_occupants(banc.coeur));
    EXPECT_FALSE(cs::lire_jeton_occupant(COMPTE.utilisateur));
    EXPECT_FALSE(banc.coffre->entrees().contains("occupant-poste"));
    EXPECT_EQ(banc.messages(), 0u);
    EXPECT_FALSE(banc.bloc()->fin);

    // A token the switchboard refuses: the refresh ends the session, shows the end, reads again.
    ASSERT_TRUE(identifier_occupant(banc.coeur, "m-1", "1234"));
    // Once the fake holds another token, the client's one is refused; the refresh still succeeds
    // because it reads again after ending the session.
    banc.standard.commander({{"commande", "occupant"}, {"utilisateur", COMPTE.utilisateur}, {"jeton", "autre-jeton-0123456"}});
    banc.standard.commander({{"commande", "donnee"}, {"nom", "session_occupant"}, {"valeur", nullptr}});
    ASSERT_TRUE(relire_occupants(banc.coeur));
    EXPECT_EQ(banc.bloc()->fin, FIN_SESSION);
    EXPECT_FALSE(banc.bloc()->personne);
    // Kept by a refresh that finds nobody.
    ASSERT_TRUE(relire_occupants(banc.coeur));
    EXPECT_EQ(banc.bloc()->fin, FIN_SESSION);

    // Signing out of a session the switchboard already refused counts as done; another refusal
    // keeps the token.
    ASSERT_TRUE(identifier_occupant(banc.coeur, "m-1", "1234"));
    // A 403 is a failed sign-out: the token stays, and the next attempt can still use it.
    banc.standard.incident({{"chemin", "/postes/occupant"}, {"statut", 403}, {"corps", R"({"erreur":"non"})"}});
    EXPECT_FALSE(changer_occupant(banc.coeur));
    EXPECT_TRUE(cs::lire_jeton_occupant(COMPTE.utilisateur));
    banc.standard.incident({{"chemin", "/postes/occupant"}, {"statut", 401}, {"corps", R"({"motif":"occupant_expire"})"}});
    EXPECT_TRUE(changer_occupant(banc.coeur));
    EXPECT_FALSE(cs::lire_jeton_occupant(COMPTE.utilisateur));
}

// Known members are checked strictly: a null list, a wrong type, a negative duration or a member
// given twice refuses the whole answer.
TEST(Occupants, ListesIllisibles) {
    for (const char* corps : {R"({"membres":null})", R"({"partage":"oui"})", R"({"poste":{"id":1}})",
                              R"({"inactiviteMinutes":-1})", R"({"partage":true,"partage":false})"})
        EXPECT_FALSE(lire_occupants(corps)) << corps;
    // A null occupant or organisation is allowed, and the singular "inactiviteMinute" is skipped
    // as unknown, which leaves the duration unset.
    const auto lu = lire_occupants(R"({"occupant":null,"organisation":null,"inactiviteMinute":3} )");
    ASSERT_TRUE(lu);
    EXPECT_FALSE(lu->inactiviteMinutes);
}

// Nothing of one account may reach the next. The sign-in, the directory file and the polling state
// are put in place first, then a single call has to remove them from memory, disk, client and
// coffre.
TEST(Occupants, OublierLesDonneesDuPoste) {
    BancOccupants banc;
    ASSERT_TRUE(identifier_occupant(banc.coeur, "m-1", "1234"));
    { std::ofstream(banc.chemin("annuaire-standard.json")) << "{}"; }
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.lien.organisations_relevees.insert("cabinet-nord");
        banc.coeur->etat.lien.fenetre_active = true;
    }
    coeur::poste::oublier_donnees_poste(*banc.coeur);
    EXPECT_FALSE(banc.bloc());
    EXPECT_FALSE(std::filesystem::exists(banc.chemin("annuaire-standard.json")));
    EXPECT_FALSE(cs::lire_jeton_occupant(COMPTE.utilisateur));
    EXPECT_FALSE(banc.coffre->entrees().contains("occupant-poste"));
    // bloc() takes verrou too, so this guard comes after the last call to it.
    std::lock_guard verrou(banc.coeur->verrou);
    EXPECT_FALSE(banc.coeur->etat.lien.presence);
    // The next account's organisations are polled afresh, and its page tells the focus anew.
    EXPECT_TRUE(banc.coeur->etat.lien.organisations_relevees.empty());
    EXPECT_FALSE(banc.coeur->etat.lien.fenetre_active);
}

}  // namespace
}  // namespace quorlin::standard::occupant
