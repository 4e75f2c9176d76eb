/*
 * Follows settings changes from the page's JSON to the places they end in: the settings in memory,
 * reglages.json, the vault, the snapshots for the page and the running engine. The first two tests
 * call the checking functions alone, on tables of accepted and refused input. Later tests run the
 * commands on a BancMoteur and read its state through lire, or on BancMoteurEnMarche where engine
 * commands and restarts matter. The last test forces one order between the engine's start and a
 * change by holding the first writer of the ring files. Tests that write into coeur->etat directly
 * do so under coeur->verrou.
 */
#include "commandes/reglages.hpp"

#include "cadre/plateau.hpp"
#include "coeur/banc_moteur.hpp"
#include "coeur/confort.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/panne_ecriture.hpp"
#include "faux/sonde_verrou.hpp"
#include "moteur/crochet_sonnerie.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorlin::commandes::reglages {
namespace {

using namespace std::chrono_literals;
using coeur::essai::BancMoteur;
using coffre::reglages::Reglages;
namespace json = commun::json;

// Stands for the stored TURN password in a change: sending it back means "keep what the vault
// holds", as the "masque" row of MotDePasseTurn checks.
const std::string MASQUE(coffre::reglages::MASQUE_MOT_DE_PASSE);

// Folds a result into one string, so that a table needs a single column for both outcomes: "ok" or
// the exact refusal text.
std::string texte_refus(const commun::Resultat<void>& r) { return r ? "ok" : r.erreur(); }

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON, including
// the texts that MotDePasseTurn assembles from pieces.
json::Valeur valeur(const std::string& texte) { return *json::analyser(texte); }

// An accepted number comes back cleaned: spaces, dots, dashes and parentheses go and a leading 00
// becomes +, so "0033 6 12 34 56 78" gives "+33612345678". A refusal is nullopt.
TEST(CommandesReglages, NumeroMobile) {
    struct Cas {
        std::string entree;
        std::optional<std::string> attendu;
    };
    // The length limit applies to the raw text, before cleaning: 30 spaces and 10 digits make 40
    // characters and pass, while 31 spaces make 41 and are refused although the cleaned number
    // would be the same.
    const Cas cas[] = {
        {"06 12 34 56 78", "0612345678"},
        {"(07).12-34.56.78", "0712345678"},
        {"+262 692 12 34 56", "+262692123456"},
        {"0033 6 12 34 56 78", "+33612345678"},
        {"+33 8 12 34 56 78", std::nullopt},   // 338: not a mobile
        {"+0612345678", std::nullopt},
        {"+1234567890123456", std::nullopt},   // 16 digits
        {"+1234567", std::nullopt},            // 7 digits
        {"++33612345678", std::nullopt},
        {"0512345678", std::nullopt},
        {"06123456789", std::nullopt},
        {"06 12\u00a034 56 78", std::nullopt},  // only the plain space is dropped
        {"+", std::nullopt},
        {"", std::nullopt},
        // Whatever a long text cleans to, it is no number anyone typed.
        {std::string(31, ' ') + "0612345678", std::nullopt},
        {std::string(10'000'000, '(') + "0612345678", std::nullopt},
        {std::string(30, ' ') + "0612345678", "0612345678"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.entree);
        EXPECT_EQ(coeur::confort::numero_mobile_valide(c.entree), c.attendu);
    }
}

// verifier_reglages both judges and rewrites: it takes the settings by reference, and an accepted
// value may come out in another form. Each row therefore has an expected answer and, where the
// form matters, a look at the settings afterwards.
TEST(CommandesReglages, VerificationsDuChangement) {
    // The rows that use this helper capture it by reference, so it has to stay declared before the
    // table and outlive the loop.
    const auto destinataire = [](std::string nom, std::string numero) {
        coffre::reglages::Destinataire d;
        d.nom = std::move(nom);
        d.numero = std::move(numero);
        return d;
    };
    // The default for verifier accepts anything, so a row interested only in the answer can leave
    // it out. It is consulted for "ok" rows alone.
    struct Cas {
        std::string nom;
        std::function<void(Reglages&)> changer;
        std::string attendu;
        std::function<bool(const Reglages&)> verifier = [](const Reglages&) { return true; };
    };
    const Cas cas[] = {
        {"Nox indiqué", [](Reglages& r) { r.numeroNox = " 0262 12 34 56 "; }, "ok",
         [](const Reglages& r) { return r.numeroNox == " 0262 12 34 56 "; }},
        {"Nox illisible", [](Reglages& r) { r.numeroNox = "abc"; }, std::string(NOX_INVALIDE)},
        {"200 destinataires", [&](Reglages& r) { r.annuaireTransfert.assign(200, destinataire("  Anne   Marie ", "205")); },
         "ok", [](const Reglages& r) { return r.annuaireTransfert.back().nom == "Anne Marie"; }},
        {"201 destinataires", [&](Reglages& r) { r.annuaireTransfert.assign(201, destinataire("Anne", "205")); },
         "L'annuaire de transfert compte 200 destinataires au plus."},
        {"destinataire sans nom", [&](Reglages& r) { r.annuaireTransfert = {destinataire(" ", "205")}; },
         std::string(DESTINATAIRE_INVALIDE)},
        {"adresse vide", [](Reglages& r) { r.adresseIdentification = "  "; }, "ok",
         [](const Reglages& r) { return r.adresseIdentification == coffre::reglages::ADRESSE_VELMORAND; }},
        {"adresse sans schéma", [](Reglages& r) { r.adresseIdentification = "Cabinet.Exemple.re:8443/chemin"; }, "ok",
         [](const Reglages& r) { return r.adresseIdentification == "https://cabinet.exemple.re:8443"; }},
        {"adresse locale en http", [](Reglages& r) { r.adresseIdentification = "http://127.0.0.1:8080"; }, "ok",
         [](const Reglages& r) { return r.adresseIdentification == "http://127.0.0.1:8080"; }},
        {"adresse en http", [](Reglages& r) { r.adresseIdentification = "http://cabinet.exemple.re"; },
         "L'adresse de Velmorand doit être en HTTPS."},
        {"adresse en ftp", [](Reglages& r) { r.adresseIdentification = "ftp://cabinet.exemple.re"; },
         "L'adresse de Velmorand doit être en HTTPS."},
        {"adresse illisible", [](Reglages& r) { r.adresseIdentification = "https://a b"; },
         "Adresse de Velmorand illisible."},
        {"présence hors ligne", [](Reglages& r) { r.presence = "hors_ligne"; }, "ok",
         [](const Reglages& r) { return r.presence == "disponible"; }},
        {"présence propre", [](Reglages& r) { r.presence = "reunion_2"; }, "ok",
         [](const Reglages& r) { return r.presence == "reunion_2"; }},
        {"ligne illisible", [](Reglages& r) { r.ligneSortante = "ligne 1"; }, std::string(LIGNE_ILLISIBLE)},
        {"ligne lisible", [](Reglages& r) { r.ligneSortante = "etab-1.nord_2"; }, "ok"},
        // The forwarding targets reach the engine and every snapshot.
        {"renvoi avec échappement", [](Reglages& r) { r.renvoi = "0692\x1b[2J"; }, std::string(RENVOI_ILLISIBLE)},
        {"renvoi trop long", [](Reglages& r) { r.renvoi = std::string(RENVOI_LONGUEUR_MAX + 1, '1'); },
         std::string(RENVOI_ILLISIBLE)},
        {"renvoi à sa longueur", [](Reglages& r) { r.renvoi = std::string(RENVOI_LONGUEUR_MAX, '1'); }, "ok"},
        {"mobile de 10 Mo", [](Reglages& r) { r.mobileRenvoi = std::string(10'000'000, '6'); }, std::string(PAS_UN_MOBILE)},
        {"mobile avec NUL", [](Reglages& r) { r.mobileRenvoi = std::string("06\0", 3); }, std::string(PAS_UN_MOBILE)},
        // The network settings go into the engine's configuration, the dialling code in front of
        // dialled numbers, the favourites and shortcuts into every snapshot and the desktop.
        {"stun lisible", [](Reglages& r) { r.reseau.stun = "stun:stun.exemple.re:3478"; }, "ok"},
        {"stun de 60 ko", [](Reglages& r) { r.reseau.stun = std::string(60'000, 'a'); }, std::string(RESEAU_ILLISIBLE)},
        {"turn avec saut de ligne", [](Reglages& r) { r.reseau.turn = "turn:a\nsip_listen 0.0.0.0"; },
         std::string(RESEAU_ILLISIBLE)},
        {"utilisateur turn avec contrôle", [](Reglages& r) { r.reseau.turnUtilisateur = "anne\x7f"; },
         std::string(IDENTIFIANTS_TURN_ILLISIBLES)},
        {"mot de passe turn de 60 ko", [](Reglages& r) { r.reseau.turnMotDePasse = std::string(60'000, 'p'); },
         std::string(IDENTIFIANTS_TURN_ILLISIBLES)},
        {"indicatif +33", [](Reglages& r) { r.indicatif = "+33"; }, "ok"},
        {"indicatif avec contrôle", [](Reglages& r) { r.indicatif = "+33\r\n"; }, std::string(INDICATIF_ILLISIBLE)},
        {"indicatif de lettres", [](Reglages& r) { r.indicatif = "+abc"; }, std::string(INDICATIF_ILLISIBLE)},
        {"Nox de 60 ko", [](Reglages& r) { r.numeroNox = std::string(60'000, '1'); }, std::string(NOX_INVALIDE)},
        {"Nox blanc de contrôles", [](Reglages& r) { r.numeroNox = "\x01"; }, std::string(NOX_INVALIDE)},
        {"favori lisible", [](Reglages& r) { r.favoris = {{"Anne", "0262123456"}}; }, "ok"},
        {"favori avec échappement", [](Reglages& r) { r.favoris = {{"Anne\x1b[2J", "0262123456"}}; },
         std::string(FAVORI_ILLISIBLE)},
        {"favori de 60 ko", [](Reglages& r) { r.favoris = {{"Anne", std::string(60'000, '1')}}; },
         std::string(FAVORI_ILLISIBLE)},
        {"201 favoris", [](Reglages& r) { r.favoris.assign(201, {"Anne", "1"}); },
         "La liste des favoris compte 200 entrées au plus."},
        {"raccourci de 60 ko", [](Reglages& r) { r.raccourcis.muet = std::string(60'000, 'M'); },
         std::string(RACCOURCI_ILLISIBLE)},
        {"raccourci avec contrôle", [](Reglages& r) { r.raccourcis.composer = "Ctrl+\x01"; },
         std::string(RACCOURCI_ILLISIBLE)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Each row starts from default settings, so its own change is the only possible cause of a
        // refusal.
        Reglages r;
        c.changer(r);
        EXPECT_EQ(texte_refus(verifier_reglages(r)), c.attendu);
        // After a refusal the content of r is left unchecked: callers should not rely on it being
        // either untouched or fully rewritten.
        if (c.attendu == "ok") {
            EXPECT_TRUE(c.verifier(r));
        }
    }
}

// The TURN password lives in the vault, apart from the other settings. In a change, the mask or a
// missing member keeps the entry, an empty text erases it and any other text replaces it; a change
// refused for another reason must not touch it.
TEST(CommandesReglages, MotDePasseTurn) {
    struct Cas {
        std::string nom;
        std::optional<std::string> garde;
        std::string page;  // the change's reseau member
        std::string attendu;
        std::optional<std::string> apres;  // the vault entry afterwards
    };
    // The page text is inserted after {"reseau": and closed by one brace, so a row can also add a
    // neighbour of reseau. The Nox row becomes
    // {"reseau":{"turnMotDePasse":"autre"},"numeroNox":"abc"}: a good password beside a bad
    // setting, which shows that the vault is written only once the whole change is accepted.
    const Cas cas[] = {
        {"masque", "secret", R"({"stun":"stun:a","turnMotDePasse":")" + MASQUE + "\"}", "ok", "secret"},
        {"nouveau", "secret", R"({"turnMotDePasse":"autre"})", "ok", "autre"},
        {"vide : effacé", "secret", R"({"turnMotDePasse":""})", "ok", std::nullopt},
        {"non nommé : gardé", "secret", R"({"stun":"stun:b"})", "ok", "secret"},
        // Refused changes leave the vault as it was.
        {"nouveau mais Nox illisible", "secret", R"({"turnMotDePasse":"autre"},"numeroNox":"abc")",
         std::string(NOX_INVALIDE), "secret"},
        {"vide mais réglage invalide", "secret", R"({"turnMotDePasse":""},"theme":"bleu")",
         "Réglage invalide : unknown variant `bleu`, expected one of `systeme`, `clair`, `sombre`", "secret"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // A new bench for each row keeps one row's vault entry and settings file from deciding the
        // next row's result.
        BancMoteur banc(false, false, "");
        if (c.garde) banc.coffre->poser("turn-mot-de-passe", *c.garde);
        EXPECT_EQ(texte_refus(modifier_reglages(banc.coeur, valeur(R"({"reseau":)" + c.page + "}"))), c.attendu);
        // Held in a local because the iterator found below points into it.
        const auto entrees = banc.coffre->entrees();
        const auto trouve = entrees.find("turn-mot-de-passe");
        // A missing entry is mapped to nullopt, so an erased password is told apart from one
        // stored as an empty string.
        EXPECT_EQ(trouve == entrees.end() ? std::nullopt : std::optional(trouve->second), c.apres);
        // Neither the settings in memory nor the file hold the password.
        EXPECT_EQ(banc.lire([](auto& e) { return e.reglages.reseau.turnMotDePasse; }), "");
        // The search is for the member's name, not its value: writing the member with an empty
        // text or the mask would fail here too.
        EXPECT_EQ(moteur::essai::lire_texte(banc.dossier / "reglages.json").find("turnMotDePasse"), std::string::npos);
    }
    // A vault that fails: the change is refused and the settings stay.
    BancMoteur banc(false, false, "");
    // The change below names a theme as well as a password. Comparing the whole settings with the
    // defaults then shows that the theme was not applied either: a vault failure refuses the
    // change as a whole.
    banc.coffre->echouer_ecriture();
    EXPECT_EQ(texte_refus(modifier_reglages(banc.coeur, valeur(R"({"theme":"sombre","reseau":{"turnMotDePasse":"x"}})"))),
              faux::CoffreMemoire::ECHEC_ECRITURE);
    EXPECT_EQ(banc.lire([](auto& e) { return e.reglages; }), Reglages{});
}

// An accepted change must show in the settings, in the fields the state keeps beside them
// (indicatif and double_appel), in the file and in the last snapshot. A field updated in one place
// only would leave the engine side and the page disagreeing.
TEST(CommandesReglages, ChangementAppliqueEtEcrit) {
    BancMoteur banc(false, false, "");
    ASSERT_TRUE(modifier_reglages(banc.coeur, valeur(R"({"theme":"sombre","indicatif":"+33","doubleAppel":false,
        "peripheriques":{"micro":"hw:1"},"presence":"en_appel"})")));
    // Built from the defaults plus the named fields, so the comparison also catches a field
    // changed by mistake. The presence is deliberately absent: "en_appel" was sent, yet the stored
    // presence must remain the default.
    const auto attendu = [] {
        Reglages r;
        r.theme = coffre::reglages::Theme::Sombre;
        r.indicatif = "+33";
        r.doubleAppel = false;
        r.peripheriques.micro = "hw:1";
        return r;
    }();
    banc.lire([&](auto& e) {
        EXPECT_EQ(e.reglages, attendu);
        EXPECT_EQ(e.indicatif, "+33");
        EXPECT_FALSE(e.double_appel);
        return 0;
    });
    // The file is read back through lire_reglages, so this checks that writing and reading agree
    // rather than one exact text.
    EXPECT_EQ(*coffre::reglages::lire_reglages(moteur::essai::lire_texte(banc.dossier / "reglages.json")), attendu);
    EXPECT_EQ(banc.pont->etats().back().at("reglages").at("theme"), "sombre");

    // A file that cannot be written: its error, the change kept in memory.
    const auto refus = [&] {
        // This object lives until the lambda returns: it covers the whole change and is gone
        // before the checks that follow.
        auto plein = faux::PanneEcriture::disque_plein("reglages.json");
        return modifier_reglages(banc.coeur, valeur(R"({"theme":"clair"})"));
    }();
    EXPECT_FALSE(refus);
    // Unlike a vault failure, a file failure does not undo the change. An error from
    // modifier_reglages is therefore no proof that the settings stayed as they were.
    EXPECT_EQ(banc.lire([](auto& e) { return e.reglages.theme; }), coffre::reglages::Theme::Clair);
}

// A core whose engine runs for the personal account.
struct BancMoteurEnMarche : BancMoteur {
    // Returns only once an engine is present, so tests can send commands at once. It throws
    // because GoogleTest's ASSERT macros cannot be used in a constructor; the exception makes the
    // test fail.
    explicit BancMoteurEnMarche(const std::string& scenario = "") : BancMoteur(true, false, scenario) {
        coeur::superviseur::lancer_superviseur(coeur);
        if (!attendre([](auto& e) { return e.moteur.has_value(); })) throw std::runtime_error("moteur absent");
    }
    // Grows with each engine start. Tests compare it before and after a change, since the mere
    // presence of an engine does not tell a new one from the old one.
    std::uint64_t generation() { return lire([](auto& e) { return e.generation_demarrage; }); }
    // Puts a call straight into the state without the engine knowing of it, which is enough for
    // code that asks whether a call is under way. The lock is needed because the supervisor works
    // on the same state meanwhile.
    void ouvrir_appel() {
        std::lock_guard verrou(coeur->verrou);
        coeur::appel::Appel a;
        a.id = "a1";
        a.idMoteur = "m1";
        coeur->etat.appels.push_back(a);
    }
    // Picks the journal lines that begin with "recu" and cuts each from the command's name up to "
    // en_attente", in journal order. A command without argument keeps its trailing space: "cfu
    // en_attente", with two spaces, gives "cfu ". Where " en_attente" is missing, substr stops at
    // the end of the line.
    std::vector<std::string> commandes(const std::string& nom) {
        std::vector<std::string> vues;
        for (const auto& l : journal_faux())
            if (const auto p = l.find(" " + nom + " "); p != std::string::npos && l.starts_with("recu"))
                vues.push_back(l.substr(p + 1, l.find(" en_attente") - p - 1));
        return vues;
    }
};

// Sorts changes by their effect on a running engine: nothing for the theme, a restart for the
// network, the TURN password or permitted recording, and a restart put off while a call is open.
// Audio devices are the exception: they are switched by commands during the call, with no restart
// pending.
TEST(CommandesReglages, RedemarrageDuMoteur) {
    struct Cas {
        std::string nom, page;
        bool appel;
        bool redemarre, en_attente;
    };
    const Cas cas[] = {
        {"thème", R"({"theme":"sombre"})", false, false, false},
        {"stun", R"({"reseau":{"stun":"stun:relais.exemple.re"}})", false, true, false},
        {"enregistrement permis", R"({"enregistrement":"demande"})", false, true, false},
        {"enregistrement inchangé", R"({"enregistrement":"jamais"})", false, false, false},
        {"mot de passe TURN", R"({"reseau":{"turnMotDePasse":"nouveau"}})", false, true, false},
        {"gain pendant un appel", R"({"gainMicro":6})", true, false, true},
        {"périphériques pendant un appel", R"({"peripheriques":{"micro":"hw:2","hautParleur":"hw:3"}})", true, false, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        BancMoteurEnMarche banc;
        const auto avant = banc.generation();
        // The call has to be open before the change, since the choice between restarting now and
        // later is made while the change is handled.
        if (c.appel) banc.ouvrir_appel();
        ASSERT_TRUE(modifier_reglages(banc.coeur, valeur(c.page)));
        // A restart can be waited for, but the absence of one cannot: the other rows give an
        // unwanted restart 200 ms to show itself. The wait also asks for an engine, because the
        // generation may grow before the new one is up.
        if (c.redemarre)
            EXPECT_TRUE(banc.attendre([&](auto& e) { return e.generation_demarrage > avant && e.moteur.has_value(); }));
        else
            std::this_thread::sleep_for(200ms);
        EXPECT_EQ(banc.generation() > avant, c.redemarre);
        EXPECT_EQ(banc.lire([](auto& e) { return e.redemarrage_en_attente; }), c.en_attente);
        // The row's name takes part in the test: renaming the row in the table would silently skip
        // these two checks.
        if (c.nom.starts_with("périphériques")) {
            // Only auplay is waited for; ausrc is then read at once, so this expects ausrc to be
            // in the journal no later than auplay.
            EXPECT_TRUE(moteur::essai::attendre_que([&] { return banc.commandes("auplay").size() == 1; }));
            EXPECT_EQ(banc.commandes("ausrc").size(), 1u);
        }
    }
}

// The vault may wait on a silent keyring: a settings change reaches it with the main lock free.
TEST(CommandesReglages, CoffreHorsDuVerrouPrincipal) {
    BancMoteur banc(false, false, "");
    // appels guards against an empty success: without it, a change that never reached the vault
    // would also leave sous_verrou at 0.
    int appels = 0, sous_verrou = 0;
    banc.coffre->avant_chaque_appel([&] {
        ++appels;
        if (!faux::verrou_libre(banc.coeur->verrou)) ++sous_verrou;
    });
    EXPECT_EQ(texte_refus(modifier_reglages(banc.coeur, valeur(R"({"reseau":{"turnMotDePasse":"nouveau"}})"))), "ok");
    // The hook refers to the two counters, which are destroyed before banc because they were
    // declared after it. Removing it here keeps the vault from using them later and keeps the
    // reads below out of the count.
    banc.coffre->avant_chaque_appel(nullptr);
    EXPECT_EQ(banc.coffre->entrees().at("turn-mot-de-passe"), "nouveau");
    EXPECT_GT(appels, 0);
    EXPECT_EQ(sous_verrou, 0);
}

// Number and switch are stored together or not at all. A blank number is accepted only when the
// switch is off, and then clears the stored one. An accepted number loses its outer spaces but
// keeps the inner ones: " 06 12 34 56 78 " is stored as "06 12 34 56 78", not in the cleaned form
// used to judge it.
TEST(CommandesReglages, RenvoiMobile) {
    struct Cas {
        std::string mobile;
        bool actif;
        std::string attendu;
        std::string stocke;
        bool stocke_actif;
    };
    const Cas cas[] = {
        {" 06 12 34 56 78 ", true, "ok", "06 12 34 56 78", true},
        {"+33 8 12 34 56 78", true, std::string(PAS_UN_MOBILE), "0692000000", true},
        {"", true, std::string(MOBILE_ABSENT), "0692000000", true},
        {"  ", false, "ok", "", false},
        {"0612345678", false, "ok", "0612345678", false},
        {std::string(10'000'000, '.') + "0612345678", true, std::string(PAS_UN_MOBILE), "0692000000", true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.mobile);
        BancMoteur banc(false, false, "");
        {
            // The block releases the lock before the command runs, so the command can take it in
            // turn. The number set here appears in no row's input, so finding it afterwards means
            // that nothing was stored.
            std::lock_guard verrou(banc.coeur->verrou);
            banc.coeur->etat.reglages.mobileRenvoi = "0692000000";
            banc.coeur->etat.reglages.renvoiMobileSiSansReponse = true;
        }
        EXPECT_EQ(texte_refus(renvoi_mobile(*banc.coeur, c.mobile, c.actif)), c.attendu);
        banc.lire([&](auto& e) {
            EXPECT_EQ(e.reglages.mobileRenvoi, c.stocke);
            EXPECT_EQ(e.reglages.renvoiMobileSiSansReponse, c.stocke_actif);
            return 0;
        });
    }
}

TEST(CommandesReglages, RenvoiIllisibleRefuse) {
    BancMoteur banc(false, false, "");
    // A valid number is stored first, so each refusal can be seen to leave it in place.
    ASSERT_TRUE(renvoi(banc.coeur, "0692123456"));
    // The explicit length 5 matters: built from the literal alone, the string would stop at the
    // NUL and be a plain "06". The bytes c2 9b are the UTF-8 form of the control character U+009B,
    // which a test for bytes below 0x20 would miss.
    for (const std::string& numero : {std::string("06\0" "92", 5), std::string("06\t92"), std::string("0692\xc2\x9b"),
                                      std::string(10'000'000, '1')}) {
        // Only the first ten characters go into the trace, since the last number is ten million
        // digits long.
        SCOPED_TRACE(numero.substr(0, 10));
        EXPECT_EQ(texte_refus(renvoi(banc.coeur, numero)), RENVOI_ILLISIBLE);
        EXPECT_EQ(banc.lire([](auto& e) { return e.reglages.renvoi; }), "0692123456");
    }
    // Outer spaces are dropped before the length is measured: this text is four characters over
    // the limit and still passes.
    EXPECT_TRUE(renvoi(banc.coeur, "  " + std::string(RENVOI_LONGUEUR_MAX, '1') + "  "));
}

TEST(CommandesReglages, RenvoiEtNePasDerangerDepuisLaPage) {
    BancMoteurEnMarche banc;
    faux::ApplicationFaux page;
    // The page's application and the bench share one core, so commands sent by the page act on the
    // engine that the bench observes.
    page.application.coeur = banc.coeur;
    ASSERT_TRUE(cadre::plateau::construire_plateau(page.application, false));

    // A blank number is a valid request: it removes the forwarding, which the engine receives as
    // cfu with an empty argument.
    EXPECT_EQ(page.commande("renvoi", R"({"numero":"   "})"), faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(page.commande("renvoi", R"({"numero":" 0692123456 "})"), faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(banc.lire([](auto& e) { return e.reglages.renvoi; }), "0692123456");
    // The commands may reach the journal after the page has its answer, hence the wait before the
    // exact list and its order are compared.
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return banc.commandes("cfu").size() == 2; }));
    EXPECT_EQ(banc.commandes("cfu"), (std::vector<std::string>{"cfu ", "cfu 0692123456"}));

    EXPECT_EQ(page.commande("ne_pas_deranger", R"({"actif":true,"minutes":1000})"), faux::ApplicationFaux::resolu("null"));
    banc.lire([](auto& e) {
        EXPECT_TRUE(e.ne_pas_deranger);
        EXPECT_TRUE(e.reglages.nePasDerangerJusqua);
        return 0;
    });
    // The desktop's check mark must follow a change made by the page, in both directions.
    EXPECT_EQ(page.bureau.coches().at("npd"), true);
    EXPECT_EQ(page.commande("ne_pas_deranger", R"({"actif":false})"), faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(page.bureau.coches().at("npd"), false);
}

// An engine that cannot forward calls: the number it refused is not kept, and the page is answered
// the refusal itself, once, in place of a success followed by a notice.
TEST(CommandesReglages, RenvoiRefuseParLeMoteurNonGarde) {
    BancMoteurEnMarche banc("cfu refuser renvoi d'appel non pris en charge\n");
    faux::ApplicationFaux page;
    page.application.coeur = banc.coeur;
    {
        std::lock_guard verrou(banc.coeur->verrou);
        // The earlier number is put in memory only, not in the file. Finding it in reglages.json
        // below therefore shows that the settings were written after this point, with the old
        // number and not the refused one.
        banc.coeur->etat.reglages.renvoi = "0262000000";
    }
    EXPECT_EQ(page.commande("renvoi", R"({"numero":"0692123456"})"),
              faux::ApplicationFaux::rejet("Action refusée par le moteur SIP : renvoi d'appel non pris en charge"));
    EXPECT_EQ(banc.lire([](auto& e) { return e.reglages.renvoi; }), "0262000000");
    EXPECT_EQ(coffre::reglages::lire_reglages(moteur::essai::lire_texte(banc.dossier / "reglages.json"))->renvoi,
              "0262000000");
    EXPECT_EQ(banc.pont->etats().back().at("reglages").at("renvoi"), "0262000000");
    // The rejected command already carries the reason; a message here would tell the user twice.
    EXPECT_TRUE(banc.pont->messages().empty());
}

// Holds the first writer of the ring files after it read the ring in force and before it writes
// it, until released (at the latest when it goes); later writers pass.
class PremierEcrivainRetenu {
public:
    // The hook captures this and is set for the whole ring module, not for one bench, so the
    // object must stay in place while the hook is set and two of them should not exist at once.
    PremierEcrivainRetenu() {
        moteur::tonalites::definir_avant_ecriture_sonnerie([this](const moteur::tonalites::ReglageSonnerie&) {
            std::unique_lock verrou(m_);
            // The first writer raises the count to 1 and goes on to wait; the second makes it 2
            // and returns at once.
            if (++ecrivains_ > 1) return;
            cv_.notify_all();
            // The wait gives up m_, which lets attendre_retenu and liberer in. Because libere_
            // stays true once set, a release that came before this wait is not lost.
            cv_.wait(verrou, [&] { return libere_; });
        });
    }
    // Releases before removing the hook, so that a test leaving early through a failed ASSERT does
    // not keep the engine's start blocked.
    ~PremierEcrivainRetenu() {
        liberer();
        moteur::tonalites::definir_avant_ecriture_sonnerie(nullptr);
    }
    // Returns false if no writer came within ATTENTE_MAX, so a start that writes no ring fails the
    // test instead of hanging it.
    bool attendre_retenu() {
        std::unique_lock verrou(m_);
        return cv_.wait_for(verrou, essais::ATTENTE_MAX, [&] { return ecrivains_ >= 1; });
    }
    // May be called more than once: the test calls it, then the destructor does again.
    void liberer() {
        std::lock_guard verrou(m_);
        libere_ = true;
        cv_.notify_all();
    }

private:
    // Guards ecrivains_ and libere_, which the writers' threads and the test's thread both use.
    std::mutex m_;
    std::condition_variable cv_;
    int ecrivains_ = 0;
    bool libere_ = false;
};

// The engine's start and a settings change both rewrite the ring files. While the start's writer
// is held between reading the ring and writing it, the page changes the volume: the change's
// writer waits for it, so the files and the record of the last ring written end with the change,
// never with the start's older ring.
TEST(CommandesReglages, SonnerieDuChangementApresCelleDuDemarrage) {
    BancMoteur banc(true, false, "");
    // Must exist before the supervisor is launched, or the start's writer could pass before the
    // hook is in place. Declared after banc, it also goes first, releasing the writer before the
    // bench ends.
    PremierEcrivainRetenu retenu;
    coeur::superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(retenu.attendre_retenu());

    std::atomic<bool> change_fini = false;
    // Not atomic, so it is read only after join; change_fini is the one value looked at while the
    // thread still runs.
    commun::Resultat<void> change;
    // The change needs its own thread because it is expected to block until the start's writer is
    // released, and that release comes from this thread.
    std::thread page([&] {
        change = modifier_reglages(banc.coeur, valeur(R"({"volumeSonnerie":30})"));
        change_fini = true;
    });
    // Time for a change that does not wait to write its ring before the start's.
    (void)moteur::essai::attendre_que([&] { return change_fini.load(); }, 1s);
    retenu.liberer();
    // Releasing has to come before joining: the other way round, join would wait for the change,
    // the change for the held writer, and the writer for a release never reached. The ASSERTs
    // resume only after the join, since leaving with an unjoined thread would end the program.
    page.join();
    ASSERT_TRUE(change) << change.erreur();
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.moteur.has_value(); }));

    // Both values are copied in one read, so the folder and the record of the last ring belong to
    // the same moment.
    const auto [dossier, ecrite] =
        banc.lire([](auto& e) { return std::pair{e.dossier_tonalites, e.derniere_sonnerie_ecrite}; });
    ASSERT_TRUE(dossier && ecrite);
    EXPECT_EQ(int{ecrite->volume}, 30);
    for (const bool attente : {false, true}) {
        // The change set only the volume, so the ring is still the default one, here expected to
        // be "carillon". Both files are compared in full with a fresh synthesis at volume 30, as
        // an older ring in either would show the start's writer came last.
        const auto attendu = moteur::tonalites::synthetiser_sonnerie("carillon", 30, attente);
        const auto fichier = attente ? moteur::tonalites::FICHIER_ATTENTE : moteur::tonalites::FICHIER_SONNERIE;
        // EXPECT_TRUE on the comparison keeps the sound's bytes out of a failure message, which
        // names the file instead.
        EXPECT_TRUE(moteur::essai::lire_texte(*dossier / std::string(fichier)) ==
                    std::string(attendu.begin(), attendu.end()))
            << fichier;
    }
}

}  // namespace
}  // namespace quorlin::commandes::reglages
