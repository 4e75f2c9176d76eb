/*
 * Exercises how a switchboard account is cleaned, validated, stored, replaced and forgotten, and
 * how a SIP account is validated. The table tests call the validation functions directly, with no
 * engine. The others build a BancMoteur, act through changer_compte_standard or
 * oublier_compte_standard, then compare the vault, the files beside it, the shared state, the
 * states published and the lines the fake engine received. Engine answers arrive on their own
 * time, so a test that depends on one waits for the state before it goes on. Where an account is
 * replaced in a running engine, the supervisor is launched first and its first outcome awaited.
 */
#include "standard/compte_standard.hpp"

#include "coeur/banc_moteur.hpp"
#include "coffre/reglages.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

namespace quorlin::standard::compte_standard {
namespace {

using coeur::coeur::EtatInscription;
using coeur::essai::BancMoteur;

// Folds success and refusal into one string, so a table needs a single expected column and a
// failed comparison prints the refusal itself.
std::string texte_refus(const commun::Resultat<void>& r) { return r ? "ok" : r.erreur(); }

// Cleaning runs first and validation sees only its result. That is why "  sip:/ " counts as
// incomplete and not as a bad server: trimmed, stripped of its prefix and of its slash, nothing is
// left of it.
TEST(CompteStandard, NettoyageEtValidation) {
    struct Cas {
        std::string serveur, utilisateur, mot_de_passe;
        std::string attendu;  // "ok" or the refusal
        // Left empty, the cleaned server is not compared; only the verdict is.
        std::string serveur_propre = "";
    };
    const std::string ok = "ok";
    const std::string serveur = std::string(SERVEUR_INVALIDE);
    // Ports are held to 1 through 65535: 65535 passes, 0 and 65536 do not. One plus sign is
    // accepted and kept in the text, two are not. The twenty-digit port exceeds even 64 bits, so
    // it must be refused as a bad server and not wrap round to some valid number. The prefix is
    // removed once: "sip:sips:hote" leaves "sips:hote", whose "port" is not a number.
    const Cas cas[] = {
        {"  sip:153.52.255.18:5070//  ", " p-201 ", "pw", ok, "153.52.255.18:5070"},
        {"sips:centrex.exemple.re", "p-201", "pw", ok, "centrex.exemple.re"},
        {"sip:sips:hote", "p", "pw", serveur, "sips:hote"},  // one prefix only
        {"hote:+5070", "p", "pw", ok, "hote:+5070"},
        {"SIP:hote", "p", "pw", serveur},  // the prefix is lower case only
        {"hote_1:5070", "p", "pw", serveur},
        {"[::1]:5070", "p", "pw", serveur},
        {":5070", "p", "pw", serveur},
        {"hote:", "p", "pw", serveur},
        {"hote:0", "p", "pw", serveur},
        {"hote:65536", "p", "pw", serveur},
        {"hote:-5070", "p", "pw", serveur},
        {"hote:++5070", "p", "pw", serveur},
        {"hote:99999999999999999999", "p", "pw", serveur},
        {"hote:65535", "p", "pw", ok},
        {"hote", "   ", "pw", std::string(STANDARD_INCOMPLET)},
        {"  sip:/ ", "p", "pw", std::string(STANDARD_INCOMPLET)},
        {"hote", "p", "", std::string(STANDARD_INCOMPLET)},
        {"hote", "p", "a;b", std::string(MOT_DE_PASSE_NON_PRIS_EN_CHARGE)},
        {"hote", "p 201", "pw", std::string(CARACTERE_INTERDIT)},
        {"hote", "p\x1b", "pw", std::string(CARACTERE_INTERDIT)},
        {"hote", "p", std::string(LONGUEUR_IDENTIFIANT_MAX + 1, 'p'), std::string(CHAMP_TROP_LONG)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.serveur + "|" + c.utilisateur + "|" + c.mot_de_passe);
        const auto propre = nettoyer_compte_standard({c.serveur, c.utilisateur, c.mot_de_passe});
        if (!c.serveur_propre.empty()) {
            EXPECT_EQ(propre.serveur, c.serveur_propre);
        }
        // Cleaning may change the server and the user but must hand the password on as typed,
        // since a space can be part of it.
        EXPECT_EQ(propre.motDePasse, c.mot_de_passe);
        EXPECT_EQ(texte_refus(valider_compte_standard(propre)), c.attendu);
    }
}

TEST(CompteStandard, ValidationDuCompteSip) {
    // This account is valid as it stands, which the first case confirms by changing nothing. A
    // refusal further down is therefore due to the one change its case makes. The display name
    // already carries quotes, angle brackets and a semicolon, which are allowed there.
    const CompteSip base{.utilisateur = "alice", .motDePasse = "pw", .domaine = "sip.exemple.re", .proxy = "",
                         .identifiantAuth = "", .nomAffiche = "Alice \"<;>\"", .transport = ""};
    struct Cas {
        std::string nom;
        std::function<void(CompteSip&)> changer;
        std::string attendu;
    };
    // The same character is judged by the field it sits in: a semicolon is refused in the
    // authentication name and accepted in the proxy, while < is accepted in the password and
    // refused in the proxy. An empty password is missing, a single space is a password. Strings
    // holding a NUL are built with an explicit length, or they would end at the NUL. The literal
    // for the C1 character is split before "b", which would otherwise be read as one more
    // hexadecimal digit.
    const Cas cas[] = {
        {"transport vide, nom affiché libre", [](CompteSip&) {}, "ok"},
        {"tls", [](CompteSip& c) { c.transport = "tls"; }, "ok"},
        {"UDP en capitales", [](CompteSip& c) { c.transport = "UDP"; }, std::string(TRANSPORT_INCONNU)},
        {"domaine blanc", [](CompteSip& c) { c.domaine = " \t"; }, std::string(SIP_INCOMPLET)},
        {"mot de passe vide", [](CompteSip& c) { c.motDePasse = ""; }, std::string(SIP_SANS_MOT_DE_PASSE)},
        {"mot de passe blanc", [](CompteSip& c) { c.motDePasse = std::string(" "); }, "ok"},
        {"identifiant avec ;", [](CompteSip& c) { c.identifiantAuth = "a;b"; }, std::string(CARACTERE_INTERDIT)},
        {"domaine avec >", [](CompteSip& c) { c.domaine = "a>b"; }, std::string(CARACTERE_INTERDIT)},
        {"mot de passe avec retour", [](CompteSip& c) { c.motDePasse = "a\nb"; },
         std::string(MOT_DE_PASSE_NON_PRIS_EN_CHARGE)},
        {"mot de passe avec <", [](CompteSip& c) { c.motDePasse = "a<b"; }, "ok"},
        {"proxy avec <", [](CompteSip& c) { c.proxy = "<sip:p>"; }, std::string(PROXY_INTERDIT)},
        {"proxy avec ;", [](CompteSip& c) { c.proxy = "sip:p;lr"; }, "ok"},
        // Control characters would reach the engine's account line.
        {"utilisateur avec NUL", [](CompteSip& c) { c.utilisateur = std::string("al\0ice", 6); },
         std::string(CARACTERE_INTERDIT)},
        {"domaine avec tabulation", [](CompteSip& c) { c.domaine = "sip.exemple.re\tx"; }, std::string(CARACTERE_INTERDIT)},
        {"identifiant avec C1", [](CompteSip& c) { c.identifiantAuth = "a\xc2\x85" "b"; }, std::string(CARACTERE_INTERDIT)},
        {"mot de passe avec échappement", [](CompteSip& c) { c.motDePasse = "pw\x1b[2J"; },
         std::string(MOT_DE_PASSE_NON_PRIS_EN_CHARGE)},
        {"proxy avec tabulation", [](CompteSip& c) { c.proxy = "sip:p\t"; }, std::string(PROXY_INTERDIT)},
        {"nom affiché avec NUL", [](CompteSip& c) { c.nomAffiche = std::string("Al\0", 3); },
         std::string(NOM_AFFICHE_INTERDIT)},
        {"nom affiché accentué", [](CompteSip& c) { c.nomAffiche = "Émilie Noël"; }, "ok"},
        // Lengths: each member within its bound, and none beyond.
        {"membres à leur longueur",
         [](CompteSip& c) {
             // The bounds are inclusive: six members at their exact limit pass together, and the
             // cases after this one go beyond them one field at a time.
             c.utilisateur = std::string(LONGUEUR_IDENTIFIANT_MAX, 'u');
             c.identifiantAuth = std::string(LONGUEUR_IDENTIFIANT_MAX, 'i');
             c.motDePasse = std::string(LONGUEUR_IDENTIFIANT_MAX, 'p');
             c.nomAffiche = std::string(LONGUEUR_IDENTIFIANT_MAX, 'n');
             c.domaine = std::string(LONGUEUR_ADRESSE_MAX, 'd');
             c.proxy = std::string(LONGUEUR_ADRESSE_MAX, 'x');
         },
         "ok"},
        {"utilisateur trop long", [](CompteSip& c) { c.utilisateur = std::string(LONGUEUR_IDENTIFIANT_MAX + 1, 'u'); },
         std::string(CHAMP_TROP_LONG)},
        {"mot de passe de 10 Mo", [](CompteSip& c) { c.motDePasse = std::string(10'000'000, 'p'); },
         std::string(CHAMP_TROP_LONG)},
        {"nom affiché trop long", [](CompteSip& c) { c.nomAffiche = std::string(LONGUEUR_IDENTIFIANT_MAX + 1, 'n'); },
         std::string(CHAMP_TROP_LONG)},
        {"domaine trop long", [](CompteSip& c) { c.domaine = std::string(LONGUEUR_ADRESSE_MAX + 1, 'd'); },
         std::string(CHAMP_TROP_LONG)},
        {"proxy trop long", [](CompteSip& c) { c.proxy = std::string(LONGUEUR_ADRESSE_MAX + 1, 'x'); },
         std::string(CHAMP_TROP_LONG)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // A fresh copy for each case keeps one case's change out of the next.
        auto compte = base;
        c.changer(compte);
        EXPECT_EQ(texte_refus(valider_compte_sip(compte)), c.attendu);
    }
}

// The mask stands for "unchanged": it is swapped for the kept password. With none kept the result
// is empty, not the mask, so the validation can report a missing password where it would have
// accepted the mask as a real one.
TEST(CompteStandard, MasqueDuMotDePasse) {
    const std::string masque(coffre::reglages::MASQUE_MOT_DE_PASSE);
    EXPECT_EQ(mot_de_passe_ou_garde(masque, std::string("garde")), "garde");
    EXPECT_EQ(mot_de_passe_ou_garde(masque, std::nullopt), "");
    EXPECT_EQ(mot_de_passe_ou_garde("nouveau", std::string("garde")), "nouveau");
}

// The fake engine accepts every line; the switchboard's registers at once.
std::string scenario_inscrit(const std::string& aor) {
    // One scenario line for one account; tests join several of them when more than one account
    // must register.
    return coeur::essai::evenement_inscription("uanew", "REGISTER_OK", aor, "200 OK");
}

std::vector<std::string> commandes_comptes(const BancMoteur& banc) {
    std::vector<std::string> vues;
    for (const auto& l : banc.journal_faux())
        for (const char* nom : {" uanew ", " uadel ", " quit "})
            if (l.find(nom) != std::string::npos) vues.push_back(std::string(nom).substr(1) + l.substr(l.find(nom) + std::strlen(nom)).substr(0, 30));
    return vues;
}

TEST(CompteStandard, NouveauCompteSansMoteurEnDemarreUn) {
    // The test launches no supervisor itself, so reaching the registered state proves that the
    // account change started the engine.
    BancMoteur banc(false, false, scenario_inscrit("sip:p-7@hote.exemple.re:5070"));
    // The file has to exist beforehand, or its absence after the change would prove nothing.
    moteur::essai::ecrire_texte(banc.dossier / "poste-standard.json", "null");
    // Spaces, prefix and final slash are typed on purpose: what is stored below must be the
    // cleaned account, with the space inside the password intact.
    ASSERT_TRUE(changer_compte_standard(banc.coeur, {" sip:hote.exemple.re:5070/ ", " p-7 ", "pw 7"}));

    // The entry is compared as text, so the order of the keys and the lack of spaces between them
    // count too.
    EXPECT_EQ(banc.coffre->entrees().at("compte-standard"),
              R"({"serveur":"hote.exemple.re:5070","utilisateur":"p-7","motDePasse":"pw 7"})");
    EXPECT_FALSE(std::filesystem::exists(banc.dossier / "poste-standard.json"));
    // The change returns before the registration is necessarily known; the engine's event brings
    // it later.
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == EtatInscription::Inscrit; }));
    EXPECT_EQ(banc.suite_publiee("standard").front(), "demarrage");
    EXPECT_EQ(banc.suite_publiee("standard", "identite").back(), "p-7@hote.exemple.re:5070");
    // The published identity is bare, while the address kept in the state adds the scheme and the
    // TCP transport to it.
    EXPECT_EQ(banc.lire([](auto& e) { return e.adresse_standard; }), "sip:p-7@hote.exemple.re:5070;transport=tcp");
}

TEST(CompteStandard, RemplacementMoteurEnMarche) {
    // The engine refuses every line: the command still succeeds, the status says why.
    BancMoteur banc(false, true, "uanew refuser invalid account\nuadel repondre\n");
    coeur::superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == EtatInscription::Echec; }));
    // The state can change before its publication is recorded. Waiting for both puts the first
    // "echec" in the suite before the replacement begins, which the exact sequence compared below
    // relies on.
    ASSERT_TRUE(banc.attendre_publie("standard", "echec"));

    ASSERT_TRUE(changer_compte_standard(banc.coeur, {"autre.exemple.re", "p-8", "pw"}));
    EXPECT_EQ(banc.lire([](auto& e) { return e.standard.detail; }),
              "Le moteur SIP a refusé le compte du standard (vérifiez le serveur et l'identifiant).");
    // Each account goes through its own start and failure: two states for p-201, then two for p-8.
    EXPECT_EQ(banc.suite_publiee("standard"), (std::vector<std::string>{"demarrage", "echec", "demarrage", "echec"}));
    EXPECT_EQ(banc.suite_publiee("standard", "identite").back(), "p-8@autre.exemple.re");
    const auto vues = commandes_comptes(banc);
    // The three commands are the old account's uanew, its uadel, then the new uanew. The old
    // account must leave the engine before the new one enters.
    ASSERT_EQ(vues.size(), 3u) << ::testing::PrintToString(vues);
    EXPECT_TRUE(vues[1].starts_with("uadel sip:p-201@127.0.0.1:5070")) << vues[1];
    EXPECT_TRUE(vues[2].starts_with("uanew <sip:p-8@autre.exemple.re")) << vues[2];
    // The account is exchanged inside the running engine; a second launch would mean it had been
    // restarted.
    EXPECT_EQ(banc.moteurs_lances().size(), 1u);
}

TEST(CompteStandard, RefusEtPanneDuCoffreNeChangentRien) {
    BancMoteur banc(false, true, "");
    // The vault is copied before the three failures, and compared whole after them, so a partial
    // write or a partial erasure would show.
    const auto avant = banc.coffre->entrees();
    // The bad port is refused while the vault still works, so this refusal comes from validation
    // and not from a failed write.
    EXPECT_EQ(texte_refus(changer_compte_standard(banc.coeur, {"hote:0", "p", "pw"})), SERVEUR_INVALIDE);
    banc.coffre->echouer_ecriture();
    EXPECT_EQ(texte_refus(changer_compte_standard(banc.coeur, {"hote", "p", "pw"})),
              faux::CoffreMemoire::ECHEC_ECRITURE);
    banc.coffre->echouer_effacement();
    EXPECT_EQ(texte_refus(oublier_compte_standard(banc.coeur)), faux::CoffreMemoire::ECHEC_EFFACEMENT);
    EXPECT_EQ(banc.coffre->entrees(), avant);
    // The state must keep the former identity as well. A vault failure that left p-201 stored but
    // "p@hote" in memory would make the two disagree until the next start.
    EXPECT_EQ(banc.lire([](auto& e) { return e.standard.identite; }), "p-201@127.0.0.1:5070");
    EXPECT_TRUE(banc.pont->etats().empty());
}

TEST(CompteStandard, OublierArreteLeMoteurSansComptePersonnel) {
    BancMoteur banc(false, true, scenario_inscrit(coeur::essai::AOR_STANDARD));
    // Both files and the occupant's token are planted so that their removal can be observed along
    // with the account's.
    moteur::essai::ecrire_texte(banc.dossier / "poste-standard.json", "null");
    moteur::essai::ecrire_texte(banc.dossier / "annuaire-standard.json", "{}");
    banc.coffre->poser("occupant-poste", "jeton");
    coeur::superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == EtatInscription::Inscrit; }));
    // Taken once the engine is registered, so that the difference measured later is due to the
    // forgetting alone.
    const auto generation = banc.lire([](auto& e) { return e.generation_demarrage; });

    ASSERT_TRUE(oublier_compte_standard(banc.coeur));
    EXPECT_FALSE(banc.coffre->entrees().contains("compte-standard"));
    EXPECT_FALSE(banc.coffre->entrees().contains("occupant-poste"));
    EXPECT_FALSE(std::filesystem::exists(banc.dossier / "poste-standard.json"));
    EXPECT_FALSE(std::filesystem::exists(banc.dossier / "annuaire-standard.json"));
    banc.lire([&](auto& e) {
        // Comparing with a default-built status covers its members together, including an identity
        // or a detail left behind by the old account.
        EXPECT_EQ(e.standard, coeur::coeur::StatutStandard{});
        EXPECT_FALSE(e.adresse_standard);
        EXPECT_FALSE(e.aor_standard);
        EXPECT_FALSE(e.moteur);
        EXPECT_EQ(e.generation_demarrage, generation + 1);
        return 0;
    });
    // The quit line reaches the log after the command has returned, hence the wait. The emptiness
    // test comes first because back() on an empty vector is undefined.
    EXPECT_TRUE(moteur::essai::attendre_que([&] {
        const auto vues = commandes_comptes(banc);
        return !vues.empty() && vues.back().starts_with("quit");
    }));
    EXPECT_EQ(banc.pont->etats().back().at("standard").at("etat"), "non_configure");
    // No supervisor comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(banc.moteurs_lances().size(), 1u);
}

// With a personal account registered in the same engine, forgetting the switchboard's must end
// with uadel and not with quit, and the engine must still be held in the state afterwards.
TEST(CompteStandard, OublierGardeLeMoteurDuComptePersonnel) {
    BancMoteur banc(true, true, scenario_inscrit(coeur::essai::AOR_STANDARD) + scenario_inscrit(coeur::essai::AOR_SIP));
    coeur::superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == EtatInscription::Inscrit; }));
    ASSERT_TRUE(oublier_compte_standard(banc.coeur));
    const auto vues = commandes_comptes(banc);
    ASSERT_FALSE(vues.empty());
    EXPECT_TRUE(vues.back().starts_with("uadel sip:p-201@127.0.0.1:5070")) << vues.back();
    EXPECT_TRUE(banc.lire([](auto& e) { return e.moteur.has_value(); }));
    EXPECT_EQ(banc.lire([](auto& e) { return e.standard.etat; }), EtatInscription::NonConfigure);
}

// Forgetting is valid with nothing stored: it succeeds, still removes the leftover file and
// publishes exactly one state.
TEST(CompteStandard, OublierSansCompteStocke) {
    BancMoteur banc(false, false, "");
    moteur::essai::ecrire_texte(banc.dossier / "poste-standard.json", "null");
    ASSERT_TRUE(oublier_compte_standard(banc.coeur));
    EXPECT_FALSE(std::filesystem::exists(banc.dossier / "poste-standard.json"));
    EXPECT_EQ(banc.pont->etats().size(), 1u);
}

// The old account's occupant session and relay origin go with it, from memory as from the vault.
TEST(CompteStandard, LeCompteRemplaceEmporteSaSessionEtSonRelais) {
    BancMoteur banc(false, true, "");
    const std::string jeton(16, 'j');
    // The first turn replaces the account, the second forgets it. Each turn ends by writing the
    // starting account back to the vault, since the replacement leaves p-8 there and the second
    // turn must begin from the same place as the first.
    for (bool oublier : {false, true}) {
        SCOPED_TRACE(oublier ? "oublié" : "remplacé");
        // The token is filed under the user's name, so the check below asks for p-201 again:
        // asking for p-8 would find nothing even if the old session had survived.
        client_standard::definir_jeton_occupant("p-201", jeton);
        {
            std::lock_guard verrou(banc.coeur->verrou);
            banc.coeur->etat.lien.origine_relais = "https://relais.exemple.re";
        }
        if (oublier)
            ASSERT_TRUE(oublier_compte_standard(banc.coeur));
        else
            ASSERT_TRUE(changer_compte_standard(banc.coeur, {"autre.exemple.re", "p-8", "pw"}));
        EXPECT_FALSE(client_standard::lire_jeton_occupant("p-201"));
        EXPECT_FALSE(banc.lire([](auto& e) { return e.lien.origine_relais; }));
        (void)coffre::comptes::ecrire_compte_standard(*banc.coffre, coeur::essai::COMPTE_STANDARD);
    }
}

// The new account's station may be shared: its occupant block comes back from the switchboard.
TEST(CompteStandard, NouveauCompteRelitSesOccupants) {
    BancMoteur banc(false, true, scenario_inscrit("sip:p-8@127.0.0.1:5070"));
    faux::Standard standard;
    standard.ajouter_compte("p-8", "pw-8");
    client_standard::definir_configuration_standard({standard.adresse_appairage(), standard.fichier_ac()});
    // No token for p-8 may remain from elsewhere, so the occupant block seen at the end cannot
    // come from an earlier session.
    client_standard::definir_jeton_occupant("p-8", std::nullopt);
    // The label "Box 8" exists only in this answer. Finding it in the state shows that the change
    // led to a request and that its reply was stored.
    standard.commander({{"commande", "donnee"},
                        {"nom", "occupants"},
                        {"valeur", {{"poste", {{"id", "8"}, {"libelle", "Box 8"}}},
                                    {"partage", true},
                                    {"membres", faux::Standard::Json::array()}}}});
    ASSERT_TRUE(changer_compte_standard(banc.coeur, {"127.0.0.1:5070", "p-8", "pw-8"}));
    EXPECT_TRUE(banc.attendre([](auto& e) { return e.lien.occupant && e.lien.occupant->poste == "Box 8"; }));
}

}  // namespace
}  // namespace quorlin::standard::compte_standard
