/*
 * Drives the page-call dispatcher with JSON messages and compares each answer with the exact pair
 * the page would receive: resolved or rejected, and its text. The cases go from name lookup and
 * argument decoding to window rights, size limits and the admission of asynchronous calls.
 * Admission is tested by holding calls open, counting the answers already given, then releasing
 * the rest. The command table and the switchboard configuration are shared by the whole process,
 * so a test that replaces one puts it back before it ends.
 */
#include "cadre/aiguillage.hpp"
#include "cadre/configuration.hpp"
#include "commandes/table.hpp"
#include "commandes/visio.hpp"
#include "commun/json.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/bureau_faux.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/serveur_https.hpp"
#include "standard/client_standard.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

using namespace quorlin;
using namespace quorlin::cadre::aiguillage;

namespace {

// Joins the test base to the fake application, so that a test body can use its helpers and its
// fake desktop directly. Tests that build their own setting use plain TEST instead.
struct AiguillageEssai : ::testing::Test, faux::ApplicationFaux {};

// The system's 170 commands, the page's own read of the stored personal account, its take of
// the number a link asks to call, saving a personal attachment, and drawing and reading the QR
// pictures carried between two screens.
TEST(Aiguillage, LaTableConnaitLes175Commandes) {
    // This test has no fixture to lean on, so it connects the table itself before reading it.
    commandes::table::brancher_commandes();
    const auto table = table_commandes();
    EXPECT_EQ(table.size(), 175u);
    const auto synchrones = std::count_if(table.begin(), table.end(),
                                          [](const Commande& c) { return c.mode == Mode::Synchrone; });
    // A command that moves from one mode to the other leaves the total at 175 but changes this
    // count.
    EXPECT_EQ(synchrones, 61);
    std::set<std::string_view> noms;
    for (const auto& c : table) noms.insert(c.nom);
    // Lookup goes by name, so a duplicate would hide a command. Two entries with one name would
    // still count 175 in the table but only 174 in this set.
    EXPECT_EQ(noms.size(), 175u);

    struct Cas { std::string_view nom; Mode mode; };
    const Cas cas[] = {
        {"etat", Mode::Synchrone},           {"appeler", Mode::Synchrone},
        {"version_appli", Mode::Synchrone},  {"journaliser_erreur", Mode::Synchrone},
        {"mini_fenetre", Mode::Synchrone},   {"manifeste_maj", Mode::Asynchrone},
        {"etat_maj", Mode::Asynchrone},      {"e2e_synchroniser_long", Mode::Asynchrone},
        {"v2_session", Mode::Asynchrone},    {"v2_session_etat", Mode::Synchrone},
        {"code_app_etat", Mode::Synchrone},  {"code_app_verifier", Mode::Asynchrone},
        // Decoding a peer's image, or waiting for the engine's answer to a forwarding, must not
        // hold the main thread.
        {"e2e_image_sensible", Mode::Asynchrone},
        {"dessiner_qr", Mode::Asynchrone},   {"lire_qr_image", Mode::Asynchrone},
        {"renvoi", Mode::Asynchrone},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const Commande* trouvee = trouver_commande(c.nom);
        // An assertion rather than an expectation, because the next line dereferences the pointer.
        ASSERT_NE(trouvee, nullptr);
        EXPECT_EQ(trouvee->mode, c.mode);
    }
    // Names match exactly: case, a trailing space and a plural all count. A desktop operation is
    // not found here either, as it belongs to a separate list of the table.
    for (std::string_view faux_nom : {"Etat", "etat ", "", "etats", "plugin:app|version"})
        EXPECT_EQ(trouver_commande(faux_nom), nullptr) << faux_nom;
}

TEST_F(AiguillageEssai, NomsInconnus) {
    EXPECT_EQ(commande("Etat"), rejet("Command Etat not found"));
    // The name is quoted as it was sent, so its trailing space gives two spaces before "not
    // found". The empty name below gives two as well.
    EXPECT_EQ(commande("etat "), rejet("Command etat  not found"));
    EXPECT_EQ(commande(""), rejet("Command  not found"));
}

// The frame runs whatever table it is handed, its desktop operations included, and knows no
// name before one is handed over.
TEST_F(AiguillageEssai, LeFrameExecuteLaTableQuiLuiEstConfiee) {
    // Static, because the dispatcher is handed the table's address and a constexpr table can only
    // refer to objects of static storage.
    static constexpr Commande COMMANDES_CONFIEES[] = {
        {"echo", Mode::Synchrone, {requis<std::string>("texte")},
         [](ContexteCommande&, const Arguments& a) -> ResultatCommande { return Valeur(a.lire<std::string>("texte")); }},
    };
    static constexpr Operation OPERATIONS_CONFIEES[] = {
        {"plugin:app|name", [](ContexteCommande&, const Valeur&) -> ResultatCommande { return Valeur("confiee"); }},
    };
    static constexpr TableAiguillage TABLE_CONFIEE{COMMANDES_CONFIEES, OPERATIONS_CONFIEES};
    const auto envoyer = [this](const std::string& message) {
        auto reponse = std::make_shared<faux::ReponseEnregistree>();
        traiter_appel_page(application, {"main", message}, reponse);
        // A missing answer becomes a rejection with a text of its own, so the comparison fails
        // plainly instead of reading an empty optional.
        return reponse->attendre().value_or(Reponse{false, "sans réponse"});
    };

    // With no table, commands and desktop operations alike are unknown, even names the usual table
    // has.
    definir_table(nullptr);
    EXPECT_EQ(envoyer(R"({"commande":"etat","args":{}})"), rejet("Command etat not found"));
    EXPECT_EQ(envoyer(R"({"commande":"plugin:app|name","args":{}})"), rejet("Command plugin:app|name not found"));

    definir_table(&TABLE_CONFIEE);
    // A result travels as JSON text, so the string comes back with its quotes.
    EXPECT_EQ(envoyer(R"({"commande":"echo","args":{"texte":"a"}})"), resolu("\"a\""));
    EXPECT_EQ(envoyer(R"({"commande":"echo","args":{}})"),
              rejet("invalid args `texte` for command `echo`: command echo missing required key texte"));
    EXPECT_EQ(envoyer(R"({"commande":"plugin:app|name","args":{}})"), resolu("\"confiee\""));
    // The table handed over replaces the former one and adds nothing to it: a usual command is now
    // unknown.
    EXPECT_EQ(envoyer(R"({"commande":"etat","args":{}})"), rejet("Command etat not found"));
    // Puts the usual table back for the tests that follow. The checks above are expectations,
    // which go on after a failure, so this line is still reached.
    commandes::table::brancher_commandes();
}

TEST_F(AiguillageEssai, DecodageDesArguments) {
    // In the cases below this refusal is the good outcome: the arguments were decoded, and the
    // answer came from a later step.
    const std::string indisponible(INDISPONIBLE);
    struct Cas { std::string nom, args; Reponse attendu; };
    // A missing key, a null and a wrong type each have their own wording. Numbers are tried just
    // outside their range: 256 is one above the largest u8, and -1 is one below the smallest u32.
    // A bad element in an array is reported under the name of the whole argument.
    const Cas cas[] = {
        {"appeler", "{}",
         rejet("invalid args `numero` for command `appeler`: command appeler missing required key "
               "numero")},
        {"appeler", R"({"numero":null})",
         rejet("invalid args `numero` for command `appeler`: invalid type: null, expected a string")},
        {"appeler", R"({"numero":12})",
         rejet("invalid args `numero` for command `appeler`: invalid type: integer `12`, expected a "
               "string")},
        // An optional argument given as null is none; an unknown member changes nothing.
        {"appeler", R"({"numero":"0692","ligne":null,"inconnu":[1]})", rejet(indisponible)},
        {"appeler", R"({"numero":"0692","ligne":3})",
         rejet("invalid args `ligne` for command `appeler`: invalid type: integer `3`, expected a "
               "string")},
        {"reprendre_place", R"({"place":256})",
         rejet("invalid args `place` for command `reprendre_place`: invalid value: integer `256`, "
               "expected u8")},
        {"ne_pas_deranger", R"({"actif":true,"minutes":-1})",
         rejet("invalid args `minutes` for command `ne_pas_deranger`: invalid value: integer `-1`, "
               "expected u32")},
        {"noms_numeros", R"({"numeros":["1",2]})",
         rejet("invalid args `numeros` for command `noms_numeros`: invalid type: integer `2`, "
               "expected a string")},
        {"modifier_reglages", R"({"reglages":null})", rejet(indisponible)},
        {"enregistrer_compte_sip", R"({"compte":"x"})",
         rejet("invalid args `compte` for command `enregistrer_compte_sip`: invalid type: string "
               "\"x\", expected struct CompteSip")},
        {"enregistrer_compte_sip", R"({"compte":{"utilisateur":"101","domaine":"sip.exemple"}})",
         rejet(indisponible)},
        {"version_appli", R"({"sans":"objet"})", resolu("\"0.2.12\"")},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom + " " + c.args);
        EXPECT_EQ(commande(c.nom, c.args), c.attendu);
    }
}

TEST_F(AiguillageEssai, CorpsDOctets) {
    // A command reading a JSON argument refuses bytes; one without arguments never looks.
    EXPECT_EQ(appeler(R"({"commande":"muet","octets":"AAE="})"),
              rejet("invalid args `id` for command `muet`: command muet expected a value for key id "
                    "but the IPC call used a bytes payload"));
    // The same bytes are accepted here because this command has no argument to look for in them.
    EXPECT_EQ(appeler(R"({"commande":"version_appli","octets":"AAE="})"),
              resolu("\"0.2.12\""));
}

TEST_F(AiguillageEssai, LesCommandesAsynchronesRepondentDepuisUneTache) {
    EXPECT_EQ(commande("etat_maj"), rejet("La mise à jour dans l'application n'existe que sur Android."));
    // A command with nothing to return resolves to a JSON null, not to an empty text.
    EXPECT_EQ(commande("sms_ecouter"), resolu("null"));
    // A missing argument is worded here just as it is for a synchronous command.
    EXPECT_EQ(commande("code_app_definir", "{}"),
              rejet("invalid args `code` for command `code_app_definir`: command code_app_definir "
                    "missing required key code"));
}

TEST_F(AiguillageEssai, OperationsDuBureauSelonLesDroits) {
    struct Cas { std::string message, fenetre; Reponse attendu; };
    // The two refusals tell how far a call went: "not allowed by ACL" means the window lacks the
    // right, while "not found" means the right was there but no operation answers to the name. The
    // window counts as much as the name: the version is given to "mini" and refused to "visio".
    const Cas cas[] = {
        {R"({"commande":"plugin:window|set_title","args":{}})", "main",
         rejet("Command plugin:window|set_title not allowed by ACL")},
        {R"({"commande":"plugin:window|show","args":{}})", "main",
         rejet("Command plugin:window|show not allowed by ACL")},
        {R"({"commande":"plugin:process|exit","args":{}})", "mini",
         rejet("Command plugin:process|exit not allowed by ACL")},
        {R"({"commande":"plugin:notification|notify","args":{}})", "main",
         rejet("Command plugin:notification|notify not allowed by ACL")},
        {R"({"commande":"plugin:app|version","args":{}})", "mini", resolu("\"0.2.12\"")},
        // Granted, but the window host has no such operation.
        {R"({"commande":"plugin:updater|install","args":{}})", "mini",
         rejet("Command plugin:updater|install not found")},
        // Only the program's windows reach the program at all.
        {R"({"commande":"plugin:app|version","args":{}})", "visio",
         rejet("Command plugin:app|version not allowed by ACL")},
        {R"({"commande":"version_appli","args":{}})", "visio",
         rejet("Command version_appli not allowed by ACL")},
        {R"({"commande":"version_appli","args":{}})", "mini", resolu("\"0.2.12\"")},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.message + " " + c.fenetre);
        EXPECT_EQ(appeler(c.message, c.fenetre), c.attendu);
    }
}

TEST_F(AiguillageEssai, LesOperationsDeFenetreVisentLaFenetreAppelante) {
    // The operations below act on this window, so the test stops here if it can't be created.
    ASSERT_TRUE(bureau.creer_fenetre({"mini", "Mini", "index.html?vue=mini"}).ok());
    // The message names no window: the target is the one the call comes from.
    EXPECT_EQ(appeler(R"({"commande":"plugin:window|set_size","args":{"largeur":320,"hauteur":90}})",
                      "mini"),
              resolu("null"));
    EXPECT_EQ(appeler(R"({"commande":"plugin:window|set_size","args":{"largeur":320}})", "mini"),
              rejet("invalid args `hauteur` for command `plugin:window|set_size`: command "
                    "plugin:window|set_size missing required key hauteur"));
    EXPECT_EQ(appeler(R"({"commande":"plugin:window|hide"})", "mini"),
              resolu("null"));
    // The record has one resize only, which shows that the call without a height was refused
    // before it touched the window.
    EXPECT_EQ(bureau.operations(), (std::vector<std::string>{"creer mini", "taille 320x90 mini",
                                                             "cacher mini"}));
}

TEST_F(AiguillageEssai, MessageIllisible) {
    // Well-formed JSON, but with 200 arrays inside one another: it is refused for its depth alone.
    const std::string profond = R"({"commande":"version_appli","args":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // The NUL case gives its length, 28 bytes of message, the NUL and two letters, making 31.
    // Without it the string would stop at the NUL and become a valid message.
    for (std::string message : {std::string(""), std::string("[]"), std::string(R"({"args":{}})"),
                                std::string(R"({"commande":1})"), std::string("{\"commande\":\"etat\""),
                                // Nothing may follow the message, not even after a NUL byte.
                                std::string("{\"commande\":\"version_appli\"}\0zz", 31), profond})
        EXPECT_EQ(appeler(message), rejet("appel illisible de la page")) << message.substr(0, 40);
}

// A message, a text or any other argument beyond what its feature needs is refused before it is
// read further, and a refusal quotes only the start of what the page sent.
TEST_F(AiguillageEssai, TaillesBornees) {
    const std::string indisponible(INDISPONIBLE);
    const auto numero = [](std::size_t taille) {
        return commun::json::ecrire(Valeur{{"numero", std::string(taille, '1')}});
    };
    // The limit counts the bytes of the text without its JSON quotes: exactly TAILLE_TEXTE passes,
    // and one more is refused by the next check.
    EXPECT_EQ(commande("appeler", numero(TAILLE_TEXTE)), rejet(indisponible));
    EXPECT_EQ(commande("appeler", numero(TAILLE_TEXTE + 1)),
              rejet(fmt::format("L'argument `numero` de la commande `appeler` dépasse {} octets.", TAILLE_TEXTE)));

    Valeur numeros = Valeur::array();
    // Each number is short, so no single text is too long. Together they hold 1,200,000 digits,
    // before quotes and commas, and it is the size of the whole argument that is refused.
    for (int i = 0; i < 120000; ++i) numeros.push_back("0692123456");
    EXPECT_EQ(commande("noms_numeros", commun::json::ecrire(Valeur{{"numeros", numeros}})),
              rejet(fmt::format("L'argument `numeros` de la commande `noms_numeros` dépasse {} octets.", TAILLE_VALEUR)));

    // Refused unread: the text past the limit would parse.
    std::string enorme = R"({"commande":"version_appli","args":{"x":")";
    // The padding leaves out two bytes and the closing text adds three, so the message ends
    // exactly one byte above the limit.
    enorme += std::string(TAILLE_MESSAGE_MAX - enorme.size() - 2, 'x') + "\"}}";
    EXPECT_EQ(enorme.size(), TAILLE_MESSAGE_MAX + 1);
    EXPECT_EQ(appeler(enorme), rejet(std::string(MESSAGE_TROP_VOLUMINEUX)));

    const std::string nom = "é" + std::string(1'000'000, 'x');
    // The quote is cut by characters, not bytes: "é" takes two bytes but counts as one, so 39
    // letters follow it to make 40.
    EXPECT_EQ(commande(nom), rejet("Command é" + std::string(39, 'x') + "… not found"));
    // A refusal for lack of rights shortens the name in the same way.
    EXPECT_EQ(commande(nom, "{}", "visio"), rejet("Command é" + std::string(39, 'x') + "… not allowed by ACL"));
    std::string echappes;
    // The cut is made before escaping. Forty control characters are kept, and each is then written
    // as six, so the quoted part is 240 characters long.
    for (int i = 0; i < 40; ++i) echappes += "\\u{1b}";
    EXPECT_EQ(commande("attente", commun::json::ecrire(Valeur{{"id", "a"}, {"active", std::string(60000, '\x1b')}})),
              rejet("invalid args `active` for command `attente`: invalid type: string \"" + echappes +
                    "…\", expected a boolean"));
}

// The account-call commands: a pending call is offered once and only within its first minute;
// the end of a call and the push setting are taken without a word.
TEST_F(AiguillageEssai, AppelsDuCompte) {
    using namespace std::chrono_literals;
    namespace visio = commandes::visio;
    // The same object the command reads, so a call deposited here is the one the command offers.
    auto& attente = visio::appel_compte_en_attente();
    EXPECT_EQ(commande("appel_compte_a_accepter"), resolu("null"));

    attente.deposer("a1", std::chrono::steady_clock::now() - 10s);
    const auto offert = commande("appel_compte_a_accepter");
    ASSERT_TRUE(offert.first) << offert.second;
    const auto lu = commun::json::analyser(offert.second).valeur();
    EXPECT_EQ(lu.at("appel"), "a1");
    // Ten seconds of the minute have gone, so at most 50,000 ms remain. The lower bound lets the
    // test itself take up to ten seconds on a slow machine.
    EXPECT_LE(lu.at("resteMs").get<std::uint64_t>(), 50'000u);
    EXPECT_GT(lu.at("resteMs").get<std::uint64_t>(), 40'000u);
    // The first reading took the call away; a second one finds nothing, although time remained.
    EXPECT_EQ(commande("appel_compte_a_accepter"), resolu("null"));
    // One second too old: the call is not offered at all.
    attente.deposer("a2", std::chrono::steady_clock::now() - 61s);
    EXPECT_EQ(commande("appel_compte_a_accepter"), resolu("null"));

    // A fixed instant, passed to both the deposit and the take, makes the remaining times exact.
    const auto t = std::chrono::steady_clock::time_point{} + 1000s;
    struct Cas { std::chrono::nanoseconds attendu; std::optional<std::uint64_t> reste; };
    // What remains is rounded down: after 12.0004 s, 47,999.6 ms becomes 47,999. One nanosecond
    // before the minute the call is still offered with 0 left, and at 60 s it is gone. A deposit
    // dated five seconds ahead gets no more than 60,000.
    const Cas cas[] = {
        {12s, 48'000},         {12'000'400us, 47'999},   {59'900ms, 100},
        {59'999'999'999ns, 0}, {60s, std::nullopt},      {-5s, 60'000},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.attendu.count());
        attente.deposer("b", t - c.attendu);
        const auto pris = attente.prendre(t);
        EXPECT_EQ(pris ? std::optional(pris->reste_ms) : std::nullopt, c.reste);
        // The second take finds nothing in any case, even when the first had refused a call for
        // its age.
        EXPECT_FALSE(attente.prendre(t));
    }

    EXPECT_EQ(commande("appel_compte_fini", R"({"appel":"a1","repondu":null})"), resolu("null"));
    EXPECT_EQ(commande("appel_compte_fini", "{}"),
              rejet("invalid args `appel` for command `appel_compte_fini`: command appel_compte_fini "
                    "missing required key appel"));
    EXPECT_EQ(commande("push_compte", R"({"actif":true})"), resolu("null"));
    // The command answers null whatever it is told, so its effect is read from the setting. Both
    // values are tried, as a command that ignored its argument would pass with one.
    EXPECT_TRUE(visio::push_compte_actif());
    EXPECT_EQ(commande("push_compte", R"({"actif":false})"), resolu("null"));
    EXPECT_FALSE(visio::push_compte_actif());
    EXPECT_EQ(commande("push_compte", R"({"actif":"oui"})"),
              rejet("invalid args `actif` for command `push_compte`: invalid type: string \"oui\", "
                    "expected a boolean"));
}

// A page calling without end starts no thread without end: thirty-two asynchronous calls run,
// the next thousand and twenty-four wait their turn, any more are refused at once in French, and
// the waiting ones run as places free.
TEST(AiguillageAdmission, DeuxMilleAppelsAsynchrones) {
    faux::ServeurHttps serveur;
    // The server holds its answers back, so the calls that run keep their places while the rest
    // pile up behind them.
    serveur.repondre("GET", "/comptes/v2/moi", {.corps = "{}", .retenue = true});
    // Saved so that the last line can restore it: the configuration is shared with the other
    // tests.
    const auto avant = standard::client_standard::configuration_standard();
    standard::client_standard::definir_configuration_standard({serveur.origine() + "/postes/appairage", serveur.fichier_ac()});
    faux::CoeurEssai essai;
    faux::ApplicationFaux app;
    app.application.coeur = essai.coeur;
    commandes::table::brancher_commandes();

    // Of 2,000 calls, 32 run and 1,024 wait, 1,056 in all, which leaves 944 to refuse.
    constexpr std::size_t APPELS = 2000, ADMIS = 32 + 1024;
    const std::string message =
        R"({"commande":"v2_requete","args":{"espace":"compte","methode":"GET","chemin":"/comptes/v2/moi"}})";
    std::vector<std::shared_ptr<faux::ReponseEnregistree>> reponses;
    for (std::size_t i = 0; i < APPELS; ++i) {
        reponses.push_back(std::make_shared<faux::ReponseEnregistree>());
        // The answers are not awaited here. Waiting for each would free its place before the next
        // call and no limit would be reached.
        traiter_appel_page(app.application, {"main", message}, reponses.back());
    }
    const auto compter = [&](const std::pair<bool, std::string>& issue) {
        return std::count_if(reponses.begin(), reponses.end(), [&](const auto& r) {
            // Settled answers only are read, and with no waiting time, so counting never blocks on
            // a call still held.
            return r->reglee() && r->attendre(std::chrono::milliseconds(0)) == issue;
        });
    };
    const auto refus = faux::ApplicationFaux::rejet(TROP_D_APPELS);
    // Counted before the server lets anything go: a refusal that waited for a free place would be
    // missing from the count.
    EXPECT_EQ(compter(refus), static_cast<std::ptrdiff_t>(APPELS - ADMIS));

    EXPECT_TRUE(essais::attendre_que([&] {
        // Released again at each try, because the waiting calls reach the server only as earlier
        // ones make room.
        serveur.liberer();
        return std::all_of(reponses.begin(), reponses.end(), [](const auto& r) { return r->reglee(); });
    }));
    // Each admitted call got the server's real answer, so none was lost while waiting its turn.
    EXPECT_EQ(compter(faux::ApplicationFaux::resolu(R"({"statut":200,"corps":{}})")), static_cast<std::ptrdiff_t>(ADMIS));
    standard::client_standard::definir_configuration_standard(avant);
}

// The page's long polls are admitted apart from its short commands: a burst of them takes no
// place a short command needs; a long poll waiting its turn is replaced by the newer one of its
// kind, and answers at once what its command says a replaced one answers; kinds wait apart; and
// once the waits end, every call still held gets its own answer.
TEST_F(AiguillageEssai, UneRafaleDAttentesLonguesNeRetientPasLesCommandesCourtes) {
    // A gate that holds the long polls inside their command until the test opens it.
    struct Porte {
        std::mutex verrou;
        std::condition_variable condition;
        bool ouverte = false;
    };
    // Static, so that the commands' lambdas can reach it without a capture.
    static Porte porte;
    {
        std::lock_guard verrou(porte.verrou);
        // A static object outlives the test, so the gate is closed again in case the test is
        // repeated in one process.
        porte.ouverte = false;
    }
    // The first function gives the kind of a call, here its subject; the second gives the answer
    // of a waiting call that a newer one replaces.
    static constexpr AttenteLongue ATTENTE{
        [](const Arguments& a) { return a.lire<std::optional<std::string>>("sujet"); },
        [](const Arguments&) -> ResultatCommande { return Valeur("remplacee"); }};
    static constexpr Commande COMMANDES_CONFIEES[] = {
        {"attendre", Mode::Asynchrone, {option<std::string>("sujet")},
         [](ContexteCommande&, const Arguments&) -> ResultatCommande {
             std::unique_lock verrou(porte.verrou);
             // The condition is checked before sleeping, so a call that only starts once the gate
             // is open goes straight through.
             porte.condition.wait(verrou, [] { return porte.ouverte; });
             return Valeur("nouvelles");
         },
         &ATTENTE},
        {"court", Mode::Asynchrone, {},
         [](ContexteCommande&, const Arguments&) -> ResultatCommande { return Valeur("court"); }},
    };
    static constexpr TableAiguillage TABLE_CONFIEE{COMMANDES_CONFIEES, {}};
    definir_table(&TABLE_CONFIEE);

    std::vector<std::shared_ptr<faux::ReponseEnregistree>> reponses;
    const auto envoyer = [&](const std::string& message) {
        reponses.push_back(std::make_shared<faux::ReponseEnregistree>());
        traiter_appel_page(application, {"main", message}, reponses.back());
        // Returns without waiting, since a long poll won't answer before the gate opens.
        return reponses.back();
    };
    const auto compter = [&](const std::pair<bool, std::string>& issue) {
        return std::count_if(reponses.begin(), reponses.end(), [&](const auto& r) {
            return r->reglee() && r->attendre(std::chrono::milliseconds(0)) == issue;
        });
    };
    constexpr std::ptrdiff_t RAFALE = 2000, EN_COURS = 8;
    for (std::ptrdiff_t i = 0; i < RAFALE; ++i) envoyer(R"({"commande":"attendre","args":{"sujet":"a"}})");
    const auto autre_genre = envoyer(R"({"commande":"attendre","args":{"sujet":"b"}})");
    // Of the 2,000 calls on "a", eight run and the newest waits, so 1,991 were replaced. The call
    // on "b" replaced none of them and was not replaced.
    EXPECT_EQ(compter(resolu(R"("remplacee")")), RAFALE - EN_COURS - 1);

    // The short command answers while eight long polls are blocked and two more wait, which shows
    // that its places are counted apart.
    EXPECT_EQ(envoyer(R"({"commande":"court","args":{}})")->attendre(), resolu(R"("court")"));
    EXPECT_FALSE(autre_genre->reglee());

    {
        std::lock_guard verrou(porte.verrou);
        // Changed under the mutex, so that a command between its check and its sleep can't miss
        // the wake-up.
        porte.ouverte = true;
    }
    porte.condition.notify_all();
    EXPECT_TRUE(essais::attendre_que(
        [&] { return std::all_of(reponses.begin(), reponses.end(), [](const auto& r) { return r->reglee(); }); }));
    // The eight that ran, the last call on "a" and the one on "b": ten answers come from the
    // command itself.
    EXPECT_EQ(compter(resolu(R"("nouvelles")")), EN_COURS + 2);
    EXPECT_EQ(autre_genre->attendre(), resolu(R"("nouvelles")"));
    commandes::table::brancher_commandes();
}

// The page's own long polls: their kinds, and what a replaced one answers.
TEST_F(AiguillageEssai, AttentesLonguesDeLaPage) {
    commandes::table::brancher_commandes();
    // No kind means that the call does not wait, so it is not handled as a long poll and has no
    // replacement answer to check.
    struct Cas { std::string nom, args; std::optional<std::string> genre; Reponse remplacee; };
    // A synchronisation waits unless told 0, while a call's state waits only when given a time.
    // The state's kind joins the id and the state already known, so polls that differ in either
    // don't replace each other. A replaced poll repeats a known state such as "sonne"; with none,
    // or one it does not know, it is refused.
    const Cas cas[] = {
        {"e2e_synchroniser_long", "{}", "", resolu(R"({"nouveaux":[],"etat":"ok","reessayerDans":null})")},
        {"e2e_synchroniser_long", R"({"attendre":25})", "", resolu(R"({"nouveaux":[],"etat":"ok","reessayerDans":null})")},
        {"e2e_synchroniser_long", R"({"attendre":0})", std::nullopt, {}},
        {"visio_etat", R"({"id":"appel-1","attendre":25,"etat":"sonne"})", "appel-1\nsonne",
         resolu(R"({"appel":"appel-1","etat":"sonne","role":null,"de":null,"vers":null,"lien":null,"expire":null})")},
        {"visio_etat", R"({"id":"appel-1","attendre":25})", "appel-1\n", rejet(TROP_D_APPELS)},
        {"visio_etat", R"({"id":"appel-1","attendre":25,"etat":"autre"})", "appel-1\nautre", rejet(TROP_D_APPELS)},
        {"visio_etat", R"({"id":"appel-1"})", std::nullopt, {}},
        {"visio_etat", R"({"id":"appel-1","attendre":0})", std::nullopt, {}},
        {"visio_etat", R"({"id":"?","attendre":25})", std::nullopt, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom + " " + c.args);
        const Commande* commande = trouver_commande(c.nom);
        ASSERT_NE(commande, nullptr);
        // The functions are called directly below, so a command without them must stop the test
        // here.
        ASSERT_NE(commande->attente_longue, nullptr);
        const auto valeur = commun::json::analyser(c.args);
        ASSERT_TRUE(valeur);
        const Arguments arguments(*valeur);
        EXPECT_EQ(commande->attente_longue->genre(arguments), c.genre);
        if (!c.genre) continue;
        const auto reponse = commande->attente_longue->remplacee(arguments);
        // The result is turned into the pair the page would receive, so values and refusals are
        // compared alike.
        EXPECT_EQ(reponse ? resolu(commun::json::ecrire(reponse.valeur())) : rejet(reponse.erreur()), c.remplacee);
    }
}

}  // namespace
