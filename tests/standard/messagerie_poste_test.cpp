/*
 * Sends, edits, deletes, takes and marks messages from a test station and checks the outcome on
 * both sides: the requests that reached a fake switchboard and the copies the station keeps.
 * BancMessagerie holds the pair. A test loads messages or settings into the fake, optionally
 * queues a forced answer with incident(), calls the function under test, then reads the journal of
 * requests, the kept copy, the revision or the published states. Journal checks share one read
 * position, so the order of calls to requetes() and nouvelles() matters. Direct access to the
 * core's state is made under its lock.
 */
#include "standard/messagerie_poste.hpp"

#include "coffre/comptes.hpp"
#include "commun/base64.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/lien_standard.hpp"
#include "standard/pieces_poste.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <utility>

namespace quorlin::standard::messagerie_poste {
namespace {

using namespace std::chrono_literals;
using Json = faux::Standard::Json;
namespace pp = pieces_poste;

// The account the station is paired with. Its utilisateur is also the author id that makes a
// message the station's own, and the station name the fake records when a message is taken.
const auto& COMPTE = essais::COMPTE_POSTE;
// Last argument of the envoyer_* calls here. ReprisesDesEnvois takes a single send through as many
// as four attempts, so a pause on a human scale would add up over the tests.
constexpr auto PAUSE = 1ms;
// The recipient used by the sends, in the fake's JSON type. The station has a JSON type of its
// own, hence the dump and new parse wherever this value goes into a send. Its type comes before
// its cle here, which lets the tests see that the station puts them back in ascending order.
const Json FIL{{"type", "fil"}, {"cle", "f-1"}};

// A station paired with the fake switchboard, its clock on the real time (the fake signs its
// links with it).
struct BancMessagerie : faux::CoeurEssai {
    // Built after the CoeurEssai base, so the constructor body finds both ready, and destroyed
    // before it.
    faux::Standard standard;
    // The pairing and the account are both set before a test body starts. The result of the write
    // is dropped: were the station left unlinked, a send would fail with the sentence that
    // VerificationsAvantEnvoi expects from an unpaired core.
    BancMessagerie() : faux::CoeurEssai(static_cast<std::int64_t>(std::time(nullptr))) {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE);
    }
    // Replaces a whole named value in the fake without going through the station. Besides
    // "messages", the tests use it as a switch: "pieces_fermees", "lien_expire_s" and
    // "sms_reponse" change how the fake answers afterwards.
    void donnee(const std::string& nom, Json valeur) {
        standard.commander({{"commande", "donnee"}, {"nom", nom}, {"valeur", std::move(valeur)}});
    }
    // Gives what the fake holds under this name, which shows the effect of a request and not
    // merely that it arrived.
    Json lire(const std::string& nom) { return standard.commander({{"commande", "lire"}, {"nom", nom}}); }
    // The messages the fake holds (all organisations), by id.
    Json message_faux(const std::string& id) {
        // Kept in a named variable because items() refers to the object it walks over; called on
        // the temporary result it could outlive it.
        const Json tous = lire("messages");
        for (const auto& [o, liste] : tous.items())
            for (const auto& m : liste)
                if (m.value("id", "") == id) return m;
        // Null means no list holds this id. Reading a member of that null by name gives null
        // again, so a comparison with an expected text fails as an ordinary test failure.
        return nullptr;
    }
    // The messages the fake holds, also kept by the station as a poll would keep them.
    void garder(Json parOrganisation) {
        // The fake is loaded first, then the same lists are read through the station's own message
        // reader. A key becomes the message's organisation, except that the empty key gives none:
        // "org-b" is found again in the bodies sent about that message, "" stands for the
        // station's own. An entry the reader rejects is left out of the kept list without a word,
        // though the fake still has it.
        donnee("messages", parOrganisation);
        std::vector<MessagePoste> recus;
        for (const auto& [o, liste] : parOrganisation.items())
            for (const auto& m : liste)
                if (auto lu = standard::modeles::messages::lire_message_poste(commun::json::analyser(m.dump()).valeur(),
                                                                   o.empty() ? std::nullopt : std::optional(o)))
                    recus.push_back(*lu);
        // Taken once the parsing is done, for the merge alone. Nothing here raises the revision or
        // publishes a state, so a test that notes either one after garder() measures just the
        // operations that follow.
        std::lock_guard verrou(coeur->verrou);
        standard::modeles::messages::fusionner_messages(coeur->etat.lien.messages_poste, std::move(recus));
    }
    // Returns a copy, which stays valid once the lock is released and does not follow later
    // changes. A test must call it again after each operation, as
    // ActionsChangentLeStandardEtLaCopie does.
    std::optional<MessagePoste> garde(const std::string& id) {
        std::lock_guard verrou(coeur->verrou);
        for (const auto& m : coeur->etat.lien.messages_poste)
            if (m.id == id) return m;
        return std::nullopt;
    }
    std::uint64_t revision() {
        std::lock_guard verrou(coeur->verrou);
        return coeur->etat.lien.revision_messages_poste;
    }
    // The requests on `chemin` since the last call.
    std::vector<Json> requetes(const std::string& chemin, const std::string& methode = "POST") {
        // Filters on the exact path and method, from the position where the last look ended. The
        // exact match keeps "/postes/messages/piece", where a link is renewed, apart from
        // "/postes/messages/piece/fichier", where the bytes are fetched.
        std::vector<Json> trouvees;
        const Json toutes = standard.requetes();
        for (std::size_t i = vues_; i < toutes.size(); ++i)
            if (toutes[i]["chemin"] == chemin && toutes[i]["methode"] == methode) trouvees.push_back(toutes[i]);
        // The position moves past everything in the journal, including requests on other paths
        // that were not returned. A test interested in two paths must therefore not query one and
        // expect the other to be still there. In ReprisesDesEnvois this is what makes the counts
        // 3, 3, 1, 1 belong to one send each.
        vues_ = toutes.size();
        return trouvees;
    }
    // How many requests of any kind arrived since the last look.
    std::size_t nouvelles() {
        const auto n = standard.requetes().size();
        // Moves the same position as requetes(). It is often called just for that, with its result
        // ignored, so that setup traffic is not counted in the next check.
        return n - std::exchange(vues_, n);
    }
    // Queues a forced answer for the next `fois` requests on a path. The body travels as text, so
    // the JSON is dumped here. No method is given; a test that needs to aim at POST or GET, or to
    // ask for a body by size, calls standard.incident itself.
    void incident(const std::string& chemin, int statut, Json corps, int fois = 1) {
        standard.incident({{"chemin", chemin}, {"statut", statut}, {"corps", corps.dump()}, {"fois", fois}});
    }

private:
    // Number of journal entries already looked at. It is an index into a list that must only grow:
    // were the fake to shorten its journal, the subtraction in nouvelles() would wrap around.
    std::size_t vues_ = 0;
};

// A send that passes the station's checks as long as its text does. The last two members stay
// empty, which is not the same as holding an empty string: the first test sets them to "" and
// finds the organisation in the body but not the reply.
EnvoiTexte texte(std::string t, std::string idClient = "envoi-0001") {
    return {commun::json::analyser(FIL.dump()).valeur(), std::move(t), std::move(idClient), std::nullopt, std::nullopt};
}

// A readable unread message from another author, which by default may be answered but neither
// edited nor deleted. `extra` replaces top-level members whole: passing a peut with just modifier
// loses repondre as well. The dates being equal, the cursor tells messages apart: id "m007" gets
// "am007".
Json message(const std::string& id, Json extra = Json::object()) {
    Json m{{"id", id},           {"fil", "f-1"},    {"auteur", {{"id", "p-9"}, {"libelle", "Ana"}}},
           {"texte", "t"},       {"lu", false},     {"envoyeLe", "2026-12-14T08:00:00Z"},
           {"curseur", "a" + id}, {"peut", {{"modifier", false}, {"supprimer", false}, {"repondre", true}}}};
    m.update(extra);
    return m;
}

// Follows one text the whole way: the body sent, the message returned, the copy kept with its
// revision raised by one, a state published, and finally the same message read back from the
// switchboard's feed.
TEST(MessageriePoste, TexteEnvoyeRevientParLeFil) {
    BancMessagerie banc;
    auto envoi = texte("  Bonjour \n");
    envoi.organisation = "";
    envoi.reponseA = "";
    const auto revision = banc.revision();
    auto envoye = envoyer_message(*banc.coeur, envoi, PAUSE);
    ASSERT_TRUE(envoye) << envoye.erreur().texte;
    const auto recues = banc.requetes("/postes/messages");
    ASSERT_EQ(recues.size(), 1u);
    // Trimmed, members in ascending order, the empty organisation sent, the empty reply left out.
    EXPECT_EQ(recues[0]["corps"], R"({"destinataire":{"cle":"f-1","type":"fil"},"idClient":"envoi-0001",)"
                                  R"("organisation":"","texte":"Bonjour"})");
    EXPECT_EQ(envoye->texte, "Bonjour");
    EXPECT_TRUE(envoye->auteur.moi);
    EXPECT_EQ(banc.garde(envoye->id), *envoye);
    EXPECT_EQ(banc.revision(), revision + 1);
    EXPECT_TRUE(banc.pont->etats().size() >= 1);

    // The feed carries it back.
    const auto lien = client_standard::obtenir_lien_poste(*banc.coeur);
    // Polls without a cursor and with a wait of 0, through the feed's own function. The text thus
    // comes from the switchboard, not from the copy that the send has just placed in the station's
    // list.
    auto releve = lien_standard::relever_messages_poste(*client_standard::client_http_standard(false), *lien,
                                                        std::nullopt, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(releve);
    ASSERT_EQ(releve->messages.size(), 1u);
    EXPECT_EQ(releve->messages[0].id, envoye->id);
    EXPECT_EQ(releve->messages[0].texte, "Bonjour");
}

// Refusals decided on the station. A recipient without its cle is unreadable, and that is reported
// even when the text is blank too, which fixes the order of the checks. The two refused idClient
// values are one of seven characters and one with a dot.
TEST(MessageriePoste, VerificationsAvantEnvoi) {
    BancMessagerie banc;
    auto sans = texte("x");
    sans.destinataire = commun::json::Valeur{{"type", "poste"}};
    auto vide = texte("   ");
    vide.destinataire = commun::json::Valeur{{"type", "poste"}};  // the recipient comes first
    auto long_ok = texte("");
    // The accented letter takes two bytes, so this text is 2000 characters but 4000 bytes. It is
    // accepted further down, while one more letter, 2001 characters, is refused: the limit counts
    // characters.
    for (int i = 0; i < 2000; ++i) long_ok.texte += "\xc3\xa9";
    auto trop = long_ok;
    trop.texte += "e";
    struct Cas {
        EnvoiTexte envoi;
        std::string_view refus;
    } cas[] = {
        {sans, "Destinataire illisible."},
        {vide, "Destinataire illisible."},
        {texte("   "), "Le message est vide."},
        {trop, "Message trop long (2 000 caractères au plus)."},
        {texte("x", "court12"), "Identifiant d'envoi illisible."},
        {texte("x", "avec.point"), "Identifiant d'envoi illisible."},
    };
    for (const auto& c : cas) {
        auto r = envoyer_message(*banc.coeur, c.envoi, PAUSE);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.erreur().texte, c.refus);
    }
    // None of the six cases reached the switchboard. The text of exactly 2000 characters then goes
    // out, showing that the limit itself is allowed.
    EXPECT_TRUE(banc.requetes("/postes/messages").empty());
    EXPECT_TRUE(envoyer_message(*banc.coeur, long_ok, PAUSE));

    // A core that was never paired, so the send fails for want of a link and not because of its
    // content.
    faux::CoeurEssai seul;
    EXPECT_EQ(envoyer_message(*seul.coeur, texte("x"), PAUSE).erreur().texte,
              "Ce poste n'est pas relié au standard du cabinet.");
}

// Compares when each kind of send is tried again. For a text, a reply of any readable status ends
// it, 503 and an incomplete 200 included. A voice message is tried again after 503, and a file
// after a 200 that carries no message. Counting the requests shows the difference, since the final
// sentence alone would not.
TEST(MessageriePoste, ReprisesDesEnvois) {
    BancMessagerie banc;
    const std::string sans_message = R"({"ok":true})";
    const auto ogg = commun::base64::encoder_base64(std::string_view("OggS-audio-de-test"));
    const EnvoiVocal vocal{commun::json::analyser(FIL.dump()).valeur(), ogg, 1500, {}, "vocal-0001", {}, {}};
    const EnvoiPiece piece{commun::json::analyser(FIL.dump()).valeur(), commun::base64::encoder_base64(std::string_view("octets")),
                           "a.txt", std::nullopt, "envoi-0001", {}, {}};

    // A text: again only when no readable reply came (here one over the size cap), 3 attempts in
    // all.
    const Json trop_gros{{"chemin", "/postes/messages"}, {"methode", "POST"}, {"statut", 200}, {"taille", 5 << 20}};
    // Works on a copy of the template so that each call sets its own count. The forced body is 5
    // MiB, over what the station agrees to read, and so counts as no reply at all despite its
    // status 200.
    auto sans_reponse = [&](int fois) {
        Json i = trop_gros;
        i["fois"] = fois;
        banc.standard.incident(i);
    };
    // Two attempts are spoiled and the third gets through: three requests and a success. With
    // three spoiled below, the send stops there, as a fourth attempt would have succeeded.
    sans_reponse(2);
    EXPECT_TRUE(envoyer_message(*banc.coeur, texte("a", "texte-0001"), PAUSE));
    EXPECT_EQ(banc.requetes("/postes/messages").size(), 3u);
    sans_reponse(3);
    EXPECT_EQ(envoyer_message(*banc.coeur, texte("a", "texte-0002"), PAUSE).erreur().texte,
              "Le standard ne répond pas : nouvel essai dans un instant.");
    EXPECT_EQ(banc.requetes("/postes/messages").size(), 3u);
    banc.incident("/postes/messages", 503, Json::object());
    EXPECT_EQ(envoyer_message(*banc.coeur, texte("a", "texte-0003"), PAUSE).erreur().texte,
              "Le standard démarre : nouvel essai dans un instant.");
    EXPECT_EQ(banc.requetes("/postes/messages").size(), 1u);
    banc.standard.incident({{"chemin", "/postes/messages"}, {"statut", 200}, {"corps", sans_message}});
    auto illisible = envoyer_message(*banc.coeur, texte("a", "texte-0004"), PAUSE);
    // The status is kept in the error: 200 says that the switchboard did answer, with something
    // that holds no message. That is why the request count stays at 1, unlike the oversized reply
    // above.
    EXPECT_EQ(illisible.erreur(), (ErreurStandard{"Réponse du standard illisible.", 200}));
    EXPECT_EQ(banc.requetes("/postes/messages").size(), 1u);

    // A voice message: again after 503, with the same idClient and bytes each time.
    banc.incident("/postes/messages/vocal", 503, Json::object(), 2);
    auto v = envoyer_vocal(*banc.coeur, vocal, PAUSE);
    ASSERT_TRUE(v) << v.erreur().texte;
    const auto essais = banc.requetes("/postes/messages/vocal");
    ASSERT_EQ(essais.size(), 3u);
    // Attempts are compared with the first one, query included, so the idClient cannot change on
    // the way. The content type follows from the opening bytes of the audio; the caller gives no
    // type.
    for (const auto& e : essais) {
        EXPECT_EQ(e["requete"], essais[0]["requete"]);
        EXPECT_EQ(e["corps"], "OggS-audio-de-test");
        EXPECT_EQ(e["entetes"]["content-type"], "audio/ogg");
    }
    // The recipient travels in the query as percent-encoded JSON, because the body is taken up by
    // the raw audio. Its cle comes before its type, the reverse of the order in FIL.
    EXPECT_EQ(essais[0]["requete"], "destinataire=%7B%22cle%22%3A%22f-1%22%2C%22type%22%3A%22fil%22%7D&duree=1500"
                                    "&idClient=vocal-0001");
    // A file whose answer never carries a message: four attempts, then the sentence.
    banc.standard.incident({{"chemin", "/postes/messages/piece"}, {"methode", "POST"}, {"statut", 200},
                            {"corps", sans_message}, {"fois", 4}});
    EXPECT_EQ(envoyer_piece(*banc.coeur, piece, PAUSE).erreur().texte, "Réponse du standard illisible.");
    EXPECT_EQ(banc.requetes("/postes/messages/piece").size(), 4u);
    // 415 is final.
    banc.incident("/postes/messages/piece", 415, Json{{"erreur", " type interdit "}});
    // The switchboard's reason is inserted as it came: its own leading and trailing blanks give
    // the double space after the colon and the space before the full stop.
    EXPECT_EQ(envoyer_piece(*banc.coeur, piece, PAUSE).erreur().texte, "Fichier refusé :  type interdit .");
    EXPECT_EQ(banc.requetes("/postes/messages/piece").size(), 1u);
}

// Walks through the sentences shown when a voice message, a file or a reply is refused, first by
// the station's checks and then by the switchboard's answers.
TEST(MessageriePoste, RefusDesEnvois) {
    BancMessagerie banc;
    auto b64 = [](std::string_view s) { return commun::base64::encoder_base64(s); };
    const auto fil = commun::json::analyser(FIL.dump()).valeur();
    auto vocal = [&](std::string audio, std::uint32_t duree) {
        return envoyer_vocal(*banc.coeur, {fil, std::move(audio), duree, {}, "vocal-0002", {}, {}}, PAUSE);
    };
    // This length is not a multiple of four, and neither is that of the next case, which is called
    // unreadable. Getting the weight sentence here shows that the length is checked before the
    // text is decoded.
    EXPECT_EQ(vocal(std::string(1'333'342, 'A'), 1000).erreur().texte, "Message vocal trop lourd (2 minutes au plus).");
    EXPECT_EQ(vocal("T2dnUw", 1000).erreur().texte, "Audio illisible.");
    // Empty audio shares the sentence of audio that is too heavy.
    EXPECT_EQ(vocal("", 1000).erreur().texte, "Message vocal trop lourd (2 minutes au plus).");
    // The audio is recognised, so the duration alone is at fault: 299 ms is too short. The next
    // case gets past that check with 300 ms and stops at the format; 120 000 ms is accepted
    // further down.
    EXPECT_EQ(vocal(b64("OggS...."), 299).erreur().texte, "Message vocal de 2 minutes au plus (et pas vide).");
    EXPECT_EQ(vocal(b64("RIFF....WAVE"), 300).erreur().texte, "Format audio non reconnu.");
    // The fake's own refusals.
    EXPECT_TRUE(vocal(b64("OggS...."), 120'000));
    banc.standard.incident({{"chemin", "/postes/messages/vocal"}, {"statut", 502}, {"fois", 4}});
    EXPECT_EQ(vocal(b64("OggS...."), 1000).erreur().texte,
              "Le standard n'a pas reçu le message vocal (connexion coupée en route) : réessayez.");

    auto piece = [&](std::string nom, std::string contenu = "x") {
        return envoyer_piece(*banc.coeur, {fil, b64(contenu), std::move(nom), std::nullopt, "envoi-0002", {}, {}}, PAUSE);
    };
    // A name must leave something once cleaned. Here there is nothing but dots, then nothing but
    // control characters, whereas PieceEtVocalAllerRetour sends "../rapport.txt" and sees it
    // reduced to "rapport.txt".
    EXPECT_EQ(piece("..").erreur().texte, "Nom de fichier illisible.");
    EXPECT_EQ(piece("\x01\x02").erreur().texte, "Nom de fichier illisible.");
    EXPECT_EQ(piece("a.txt", "").erreur().texte, "Ce fichier est vide.");
    EXPECT_EQ(piece("virus.exe").erreur().texte, "Fichier refusé : programme exécutable.");
    // Stays in force for the rest of the test, so the file cases that depend on open attachments
    // come before it.
    banc.donnee("pieces_fermees", true);
    EXPECT_EQ(piece("a.txt").erreur().texte, "Les pièces jointes ne sont pas encore ouvertes sur ce standard.");

    // A reply to a message the switchboard no longer has.
    auto reponse = texte("oui");
    reponse.reponseA = "disparu";
    EXPECT_EQ(envoyer_message(*banc.coeur, reponse, PAUSE).erreur().texte, "Le message cité n'est plus disponible.");
}

// Sends a file and a voice message, downloads both and compares the bytes, then tries the size
// limits of the downloads.
TEST(MessageriePoste, PieceEtVocalAllerRetour) {
    BancMessagerie banc;
    std::string contenu;
    // The alphabet repeated over 3000 bytes: a piece cut off, repeated or moved would show in the
    // comparison.
    for (int i = 0; i < 3000; ++i) contenu += static_cast<char>('a' + i % 26);
    const auto fil = commun::json::analyser(FIL.dump()).valeur();
    auto p = envoyer_piece(*banc.coeur,
                           {fil, commun::base64::encoder_base64(contenu), "../rapport.txt", "  légende ", "envoi-0003", {}, {}},
                           PAUSE);
    ASSERT_TRUE(p) << p.erreur().texte;
    EXPECT_EQ(banc.requetes("/postes/messages/piece")[0]["requete"],
              "destinataire=%7B%22cle%22%3A%22f-1%22%2C%22type%22%3A%22fil%22%7D&nom=rapport.txt&texte=l%C3%A9gende"
              "&idClient=envoi-0003");
    auto lu = pp::telecharger_piece(*banc.coeur, p->id, p->pieces.at(0).id);
    ASSERT_TRUE(lu) << lu.erreur();
    EXPECT_EQ(std::string(lu->contenu.octets.begin(), lu->contenu.octets.end()), contenu);
    EXPECT_EQ(lu->nom, "rapport.txt");
    EXPECT_EQ(lu->contenu.mime, "application/octet-stream");
    // The fresh link was used as it was: no renewal.
    EXPECT_TRUE(banc.requetes("/postes/messages/piece", "GET").empty());

    // These four opening bytes are what has the audio recognised: it comes back below as
    // audio/webm, though the call names no type.
    const std::string audio = std::string("\x1a\x45\xdf\xa3", 4) + "webm";
    auto v = envoyer_vocal(*banc.coeur, {fil, commun::base64::encoder_base64(audio), 900, {5, 50, 100, 150, 200, 250, 255, 3},
                                         "vocal-0003", std::nullopt, std::nullopt},
                           PAUSE);
    ASSERT_TRUE(v) << v.erreur().texte;
    // Wave heights are capped at 100: 5, 50, 100 and 3 pass unchanged, while 150, 200, 250 and 255
    // become 100. The ampersands on both sides of the searched text make sure that the list has
    // exactly these eight values.
    EXPECT_NE(banc.requetes("/postes/messages/vocal")[0]["requete"].get<std::string>().find(
                  "&ondes=5%2C50%2C100%2C100%2C100%2C100%2C100%2C3&"),
              std::string::npos);
    auto ecoute = pp::telecharger_vocal(*banc.coeur, v->id);
    ASSERT_TRUE(ecoute) << ecoute.erreur();
    EXPECT_EQ(std::string(ecoute->octets.begin(), ecoute->octets.end()), audio);
    EXPECT_EQ(ecoute->mime, "audio/webm");

    // A download over its cap is refused as its announced length arrives; one at the cap is read.
    const auto servi = [&](const std::string& chemin, std::size_t taille) {
        // Has the fake serve a body of the given size in place of the stored file, for one
        // download.
        banc.standard.incident({{"chemin", chemin}, {"methode", "GET"}, {"statut", 200}, {"taille", taille}});
    };
    banc.nouvelles();
    servi("/postes/messages/vocal/fichier", pp::VOCAL_MAX);
    ecoute = pp::telecharger_vocal(*banc.coeur, v->id);
    ASSERT_TRUE(ecoute) << ecoute.erreur();
    EXPECT_EQ(ecoute->octets.size(), pp::VOCAL_MAX);
    servi("/postes/messages/vocal/fichier", pp::VOCAL_MAX + 1);
    EXPECT_EQ(pp::telecharger_vocal(*banc.coeur, v->id).erreur(), "Message vocal trop lourd.");
    servi("/postes/messages/piece/fichier", pp::PIECE_MAX + 1);
    EXPECT_EQ(pp::telecharger_piece(*banc.coeur, p->id, p->pieces.at(0).id).erreur(), "Fichier trop lourd.");
    // Three downloads, nothing else: a refusal for size is final.
    EXPECT_EQ(banc.nouvelles(), 3u);
}

// A link is renewed in two situations: before the download when its date is too close, and after a
// 410 from the file's address. The second happens once per download, so a link that keeps failing
// ends with a sentence and not a loop.
TEST(MessageriePoste, LiensRenouveles) {
    BancMessagerie banc;
    // Links that live 20 s are stale at once (30 s of margin): renewed before any download.
    banc.donnee("lien_expire_s", 20);
    const auto fil = commun::json::analyser(FIL.dump()).valeur();
    auto p = envoyer_piece(*banc.coeur, {fil, commun::base64::encoder_base64(std::string_view("abc")), "a.txt",
                                         std::nullopt, "envoi-0004", {}, {}},
                           PAUSE);
    ASSERT_TRUE(p);
    const std::string piece = p->pieces.at(0).id;
    banc.nouvelles();
    EXPECT_TRUE(pp::telecharger_piece(*banc.coeur, p->id, piece));
    // The journal is copied whole because the order matters here: the renewal must be the last but
    // one request and the file the last.
    const Json toutes = banc.standard.requetes();
    ASSERT_EQ(banc.nouvelles(), 2u);
    EXPECT_EQ(toutes[toutes.size() - 2]["chemin"], "/postes/messages/piece");
    EXPECT_EQ(toutes[toutes.size() - 2]["requete"], "id=" + piece);
    EXPECT_EQ(toutes.back()["chemin"], "/postes/messages/piece/fichier");

    // A fresh link refused (410) twice: one renewal, then the sentence.
    banc.donnee("lien_expire_s", 600);
    {
        // With its date removed, the kept link is tried as it stands. The sequence is then file
        // 410, renewal, file 410 and the sentence, which uses up both forced answers and leaves
        // one renewal in the journal.
        std::lock_guard verrou(banc.coeur->verrou);
        for (auto& m : banc.coeur->etat.lien.messages_poste)
            if (m.id == p->id) m.pieces[0].expire.reset();
    }
    banc.incident("/postes/messages/piece/fichier", 410, Json::object(), 2);
    EXPECT_EQ(pp::telecharger_piece(*banc.coeur, p->id, piece).erreur(), "Ce fichier n'est plus disponible.");
    EXPECT_EQ(banc.requetes("/postes/messages/piece", "GET").size(), 1u);
    // Once: the renewed link works.
    banc.incident("/postes/messages/piece/fichier", 410, Json::object(), 1);
    EXPECT_TRUE(pp::telecharger_piece(*banc.coeur, p->id, piece));

    // A link answer that is not a path of the relay is unreadable.
    banc.incident("/postes/messages/piece", 200, Json{{"url", "https://autre.exemple/postes/messages/piece/x"}});
    {
        // An emptied address forces the station to ask for a link, and so to read the forced
        // answer. That answer names another host and is refused as unreadable.
        std::lock_guard verrou(banc.coeur->verrou);
        for (auto& m : banc.coeur->etat.lien.messages_poste)
            if (m.id == p->id) m.pieces[0].url.clear();
    }
    EXPECT_EQ(pp::telecharger_piece(*banc.coeur, p->id, piece).erreur(), "Réponse du standard illisible.");
}

// A kept link whose date is 30 s ahead is stale (the margin's edge counts); 31 s ahead is not.
TEST(MessageriePoste, LienPerimeALaMarge) {
    BancMessagerie banc;
    const auto fil = commun::json::analyser(FIL.dump()).valeur();
    auto p = envoyer_piece(*banc.coeur, {fil, commun::base64::encoder_base64(std::string_view("abc")), "a.txt",
                                         std::nullopt, "envoi-0005", {}, {}},
                           PAUSE);
    ASSERT_TRUE(p);
    // The dates are built from the station's own clock, so the two offsets lie exactly on either
    // side of the margin.
    const auto maintenant = *commun::temps::depuis_unix_millisecondes(banc.horloge->horodatage_ms());
    // One request means that the file was fetched directly, two that a renewal came first. The
    // date is rewritten at each turn, so the second case does not depend on what the first left
    // behind.
    for (const auto& [avance, requetes] : {std::pair{31s, 1u}, std::pair{30s, 2u}}) {
        SCOPED_TRACE(avance.count());
        {
            std::lock_guard verrou(banc.coeur->verrou);
            for (auto& m : banc.coeur->etat.lien.messages_poste)
                if (m.id == p->id) m.pieces[0].expire = commun::temps::rfc3339_utc(maintenant + avance);
        }
        banc.nouvelles();
        EXPECT_TRUE(pp::telecharger_piece(*banc.coeur, p->id, p->pieces.at(0).id));
        EXPECT_EQ(banc.nouvelles(), requetes);
    }
}

// Bodies composed member by member go with their members in ascending order, the message's
// organisation among them.
TEST(MessageriePoste, CorpsEnOrdreAvecOrganisation) {
    BancMessagerie banc;
    const Json moi{{"id", COMPTE.utilisateur}, {"libelle", "Moi"}, {"moi", true}};
    // The organisation comes from the key given to garder(). The station is given a different one
    // below, so the bodies show which of the two is sent: the message's.
    banc.garder(Json{{"org-b", Json::array({message("mien", {{"auteur", moi},
                                                             {"peut", {{"modifier", true}, {"supprimer", true}}}})})}});
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.lien.organisation_poste = "org-poste";
    }
    banc.nouvelles();
    ASSERT_TRUE(modifier_message(*banc.coeur, "mien", " corrigé "));
    ASSERT_TRUE(reagir_message(*banc.coeur, "mien", "\xf0\x9f\x91\x8d", true));
    ASSERT_TRUE(supprimer_message(*banc.coeur, "mien"));
    const std::pair<std::string, std::string> attendus[] = {
        {"/postes/messages/modifier", R"({"id":"mien","organisation":"org-b","texte":"corrigé"})"},
        {"/postes/messages/reactions",
         R"({"action":"ajouter","emoji":")" + std::string("\xf0\x9f\x91\x8d") + R"(","id":"mien","organisation":"org-b"})"},
        {"/postes/messages/supprimer", R"({"id":"mien","organisation":"org-b"})"},
    };
    // Reads the journal from its beginning, not from the last look. The comparison therefore also
    // says that these three were the only POST requests, in this order. The deletion comes last
    // because the other two actions need a message that still exists.
    const Json toutes = banc.standard.requetes();
    std::vector<std::pair<std::string, std::string>> vues;
    for (const auto& r : toutes)
        if (r["methode"] == "POST") vues.emplace_back(r["chemin"], r["corps"]);
    EXPECT_EQ(vues, std::vector(std::begin(attendus), std::end(attendus)));
}

TEST(MessageriePoste, LiensHostilesJamaisSuivis) {
    BancMessagerie banc;
    const std::string hostiles[] = {
        "/postes/messages/piece/../../annuaire",        "/postes/messages/piece/%2e%2e/%2e%2e/annuaire",
        "/postes/messages/piece/a%2F..%2F..%2Fannuaire", "//autre.exemple/postes/messages/piece/x",
        "https://autre.exemple/postes/messages/piece/x",
    };
    Json liste = Json::array();
    int n = 0;
    // Each address serves both as attachment link and as voice link, in messages numbered h1 to
    // h5. The forms covered are parent segments written plainly, with encoded dots and with
    // encoded slashes, then another host without and with its scheme.
    for (const auto& url : hostiles) {
        liste.push_back(message("h" + std::to_string(++n),
                                {{"pieces", Json::array({Json{{"id", "p"}, {"nom", "n"}, {"url", url}}})},
                                 {"vocal", {{"url", url}}}}));
    }
    // An attachment link stays under the attachments' path (a voice link may be anywhere under
    // /postes/).
    liste.push_back(message("hors-pieces", {{"pieces", Json::array({Json{{"id", "p"}, {"nom", "n"}, {"url", "/postes/annuaire"}}})}}));
    banc.garder(Json{{"", liste}});
    banc.nouvelles();
    for (int i = 1; i <= n; ++i) {
        // An unfit address is refused on the spot. It is not handled like an empty one, which
        // LiensRenouveles shows being replaced by asking for a new link; the count of zero
        // requests at the end depends on this.
        EXPECT_EQ(pp::telecharger_piece(*banc.coeur, "h" + std::to_string(i), "p").erreur(),
                  "Adresse du fichier illisible.");
        EXPECT_EQ(pp::telecharger_vocal(*banc.coeur, "h" + std::to_string(i)).erreur(),
                  "Adresse du message vocal illisible.");
    }
    EXPECT_EQ(pp::telecharger_piece(*banc.coeur, "hors-pieces", "p").erreur(), "Adresse du fichier illisible.");
    // Nothing was sent for any of them.
    EXPECT_EQ(banc.nouvelles(), 0u);
}

// Makes the station's copies more permissive than the switchboard, so that the requests leave and
// the sentences come from its refusals. The last four calls are stopped on the station itself.
TEST(MessageriePoste, RefusDesActionsParLeStandard) {
    BancMessagerie banc;
    // garder() gives both sides the same messages; the donnee() that follows replaces the
    // switchboard's alone. "autre" thus remains editable by its flags here while belonging to
    // another author there.
    banc.garder(Json{{"", Json::array({message("autre", {{"peut", {{"modifier", true}, {"supprimer", true}}}}),
                                        message("vocal", {{"auteur", {{"id", COMPTE.utilisateur}, {"moi", true}}},
                                                          {"vocal", {{"url", ""}}},
                                                          {"peut", {{"modifier", true}}}}),
                                        message("efface", {{"supprime", true}}), message("fantome")})}});
    // The fake no longer has "fantome", and "efface" is deleted there but not here.
    banc.donnee("messages", Json{{"", Json::array({message("autre"),
                                                   message("vocal", {{"auteur", {{"id", COMPTE.utilisateur}}},
                                                                     {"vocal", {{"url", ""}}}}),
                                                   message("efface", {{"supprime", true}})})}});
    {
        std::lock_guard verrou(banc.coeur->verrou);
        for (auto& m : banc.coeur->etat.lien.messages_poste)
            if (m.id == "efface") m.supprime = false;
    }
    EXPECT_EQ(modifier_message(*banc.coeur, "autre", "x").erreur(), "Seul l'auteur peut modifier ou supprimer ce message.");
    EXPECT_EQ(supprimer_message(*banc.coeur, "autre").erreur(), "Seul l'auteur peut modifier ou supprimer ce message.");
    EXPECT_EQ(modifier_message(*banc.coeur, "vocal", "x").erreur(),
              "Ce message ne se modifie plus (15 minutes passées, ou message vocal).");
    EXPECT_EQ(reagir_message(*banc.coeur, "efface", "\xf0\x9f\x91\x8d", true).erreur(), "Ce message a été supprimé.");
    EXPECT_EQ(reagir_message(*banc.coeur, "fantome", "\xf0\x9f\x91\x8d", true).erreur(),
              "Message introuvable (supprimé, ou plus lisible depuis ce poste).");
    // Three different emojis are accepted and the fourth is refused, so this loop is what brings
    // the message to its limit.
    for (const char* e : {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81", "\xf0\x9f\x98\x82"})
        EXPECT_TRUE(reagir_message(*banc.coeur, "autre", e, true));
    EXPECT_EQ(reagir_message(*banc.coeur, "autre", "\xf0\x9f\x98\x83", true).erreur(), "Trop de réactions sur ce message.");
    banc.incident("/postes/messages/reactions", 400, Json::object());
    EXPECT_EQ(reagir_message(*banc.coeur, "autre", "\xf0\x9f\x98\x80", false).erreur(), "Demande refusée par le standard.");
    banc.incident("/postes/messages/reactions", 409, Json{{"motif", "autre"}});
    // A 409 whose motif has no sentence of its own falls back to the bare status.
    EXPECT_EQ(reagir_message(*banc.coeur, "autre", "\xf0\x9f\x98\x80", false).erreur(), "Le standard a répondu 409.");
    // Refusals on the station: nothing sent.
    banc.nouvelles();
    EXPECT_EQ(reagir_message(*banc.coeur, "autre", "a", true).erreur(), "Réaction illisible : un seul émoji.");
    EXPECT_EQ(reagir_message(*banc.coeur, "inconnu", "\xf0\x9f\x91\x8d", true).erreur(), "Message inconnu.");
    // "fantome" is still in the kept list, with the default flags of message() that forbid editing
    // and deleting. The station can therefore answer by itself, although the switchboard no longer
    // has the message.
    EXPECT_EQ(modifier_message(*banc.coeur, "fantome", "x").erreur(), "Ce message ne se modifie plus.");
    EXPECT_EQ(supprimer_message(*banc.coeur, "fantome").erreur(), "Seul l'auteur peut supprimer ce message.");
    EXPECT_EQ(banc.nouvelles(), 0u);
}

// Checks after each successful action that the switchboard's message and the station's copy
// changed alike, without a poll in between. The messages with an action cover the ways of naming
// whoever took it first.
TEST(MessageriePoste, ActionsChangentLeStandardEtLaCopie) {
    BancMessagerie banc;
    const Json moi{{"id", COMPTE.utilisateur}, {"libelle", "Moi"}, {"moi", true}};
    // The three messages already taken differ in what is known of the taker: "ailleurs" carries a
    // label, "presente" has an id that the presence feed names, "inconnue" has an id found
    // nowhere. The refusals below give the label, then "Box 9", and otherwise speak of another
    // station.
    banc.garder(Json{{"", Json::array({message("mien", {{"auteur", moi},
                                                        {"peut", {{"modifier", true}, {"supprimer", true}}},
                                                        {"pieces", Json::array({Json{{"id", "p"}}})}}),
                                        message("demande", {{"action", {{"type", "rappel"}}}}),
                                        message("ailleurs", {{"action", {{"type", "rappel"},
                                                                         {"prise", {{"poste", "p-7"}, {"libelle", "Accueil"}}}}}}),
                                        message("inconnue", {{"action", {{"type", "rappel"}, {"prise", {{"poste", "p-8"}}}}}}),
                                        message("presente", {{"action", {{"type", "rappel"}, {"prise", {{"poste", "p-9"}}}}}})})}});
    {
        // A station the directory does not list is named by the presence feed.
        standard::modeles::presence::Presence presence;
        standard::modeles::presence::PresencePoste p9;
        p9.id = "p-9";
        p9.libelle = "Box 9";
        presence.postes.push_back(p9);
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.lien.presence = presence;
    }
    const auto revision = banc.revision();
    ASSERT_TRUE(modifier_message(*banc.coeur, "mien", "  corrigé  "));
    EXPECT_EQ(banc.message_faux("mien")["texte"], "corrigé");
    auto m = banc.garde("mien");
    EXPECT_EQ(m->texte, "corrigé");
    EXPECT_TRUE(m->modifie);
    ASSERT_TRUE(m->modifieLe);
    EXPECT_TRUE(m->modifieLe->ends_with("Z"));

    ASSERT_TRUE(reagir_message(*banc.coeur, "mien", "\xf0\x9f\x91\x8d", true));
    EXPECT_EQ(banc.message_faux("mien")["reactions"][0]["nombre"], 1);
    EXPECT_EQ(banc.garde("mien")->reactions, (std::vector<standard::modeles::messages::ReactionMessage>{{"\xf0\x9f\x91\x8d", 1, true, {}}}));
    ASSERT_TRUE(reagir_message(*banc.coeur, "mien", "\xf0\x9f\x91\x8d", false));
    // Taking back the sole reaction removes its entry on both sides; it does not stay with a count
    // of 0.
    EXPECT_TRUE(banc.message_faux("mien")["reactions"].empty());
    EXPECT_TRUE(banc.garde("mien")->reactions.empty());

    ASSERT_TRUE(supprimer_message(*banc.coeur, "mien"));
    EXPECT_TRUE(banc.message_faux("mien")["supprime"].get<bool>());
    m = banc.garde("mien");
    EXPECT_TRUE(m->supprime);
    // A deleted message keeps its place in the list, but its text is replaced and its attachments
    // are emptied.
    EXPECT_EQ(m->texte, "Message supprimé");
    EXPECT_TRUE(m->pieces.empty());
    // Sent again even though it may no longer be deleted by its flags.
    ASSERT_TRUE(supprimer_message(*banc.coeur, "mien"));

    EXPECT_EQ(prendre_message(*banc.coeur, "demande").valeur(), "Vous vous en occupez.");
    EXPECT_EQ(banc.message_faux("demande")["action"]["prise"]["poste"], COMPTE.utilisateur);
    EXPECT_TRUE(banc.garde("demande")->action->parMoi);
    EXPECT_EQ(prendre_message(*banc.coeur, "ailleurs").erreur(), "Déjà pris par Accueil.");
    auto ailleurs = banc.garde("ailleurs");
    EXPECT_FALSE(ailleurs->action->parMoi);
    EXPECT_EQ(ailleurs->action->prise->libelle, "Accueil");
    EXPECT_EQ(prendre_message(*banc.coeur, "inconnue").erreur(), "Déjà pris par un autre poste.");
    EXPECT_EQ(prendre_message(*banc.coeur, "presente").erreur(), "Déjà pris par Box 9.");
    EXPECT_EQ(prendre_message(*banc.coeur, "mien").erreur(), "Ce message n'a rien à prendre.");
    banc.incident("/postes/messages/prendre", 409, Json{{"motif", "confiee"}});
    EXPECT_EQ(prendre_message(*banc.coeur, "demande").erreur(), "Déjà confié à un membre du cabinet.");
    banc.incident("/postes/messages/prendre", 404, Json::object());
    EXPECT_EQ(prendre_message(*banc.coeur, "demande").erreur(),
              "Élément introuvable : message inconnu, plus adressé à ce poste, ou sans élément à traiter.");
    // A 200 is not enough: a blank station id with a label made of spaces names nobody, so the
    // answer counts as unreadable.
    banc.incident("/postes/messages/prendre", 200, Json{{"prise", {{"poste", ""}, {"libelle", "  "}}}});
    EXPECT_EQ(prendre_message(*banc.coeur, "demande").erreur(), "Réponse du standard illisible.");
    // The edit, two reactions, two deletions and one taking make six successful changes, hence
    // more than five. It is a lower bound, so the refused takings may or may not raise the
    // revision.
    EXPECT_GT(banc.revision(), revision + 5);
}

// Unread messages are grouped by organisation, one request each with at most 200 ids. A refusal
// for one group is reported at the end but does not keep the other from being sent and marked.
TEST(MessageriePoste, MarquerLusParOrganisation) {
    BancMessagerie banc;
    Json propres = Json::array(), autres = Json::array();
    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) {
        char id[16];
        // Padded to three digits so that text order is also number order: "m199" is the 200th and
        // "m200" the first one beyond the limit. Without the padding, "m20" would sort before
        // "m3".
        std::snprintf(id, sizeof id, "m%03d", i);
        propres.push_back(message(id));
        ids.push_back(id);
    }
    // Sorted first in the kept list: its group is sent first, and refused.
    autres.push_back(message("o1", {{"curseur", "a0"}}));
    propres.push_back(message("lu", {{"lu", true}}));
    propres.push_back(message("inconnu", {{"lu", nullptr}}));
    propres.push_back(message("mien", {{"auteur", {{"moi", true}}}}));
    ids.insert(ids.end(), {"o1", "lu", "inconnu", "mien"});
    banc.garder(Json{{"", propres}, {"org-b", autres}});
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.lien.organisation_poste = "org-poste";
    }
    // Nothing unread among these: no request, nothing published.
    const auto publies = banc.pont->etats().size();
    // Already read, unknown state, the station's own, or not kept at all: none counts as unread,
    // and having nothing to send is a success.
    EXPECT_TRUE(marquer_messages_lus(*banc.coeur, {"lu", "inconnu", "mien", "absent"}));
    EXPECT_TRUE(banc.requetes("/postes/messages/lus").empty());
    EXPECT_EQ(banc.pont->etats().size(), publies);

    // The other organisation is refused; the station's own 250 go as the first 200.
    banc.standard.incident({{"chemin", "/postes/messages/lus"}, {"statut", 429}, {"corps", "{}"}, {"fois", 1}});
    auto fait = marquer_messages_lus(*banc.coeur, ids);
    const auto envois = banc.requetes("/postes/messages/lus");
    ASSERT_EQ(envois.size(), 2u);
    EXPECT_EQ(fait.erreur(), "Trop de demandes au standard : nouvel essai dans une minute.");
    // Only the ids sent are marked: 200 of the 250, never the refused organisation's.
    const auto corps_propre = Json::parse(envois[0]["corps"].get<std::string>()).contains("organisation")
                                  ? Json::parse(envois[1]["corps"].get<std::string>())
                                  : Json::parse(envois[0]["corps"].get<std::string>());
    // The order of the two requests is not assumed: if the first body names an organisation, the
    // second is taken as the station's own.
    EXPECT_EQ(corps_propre["ids"].size(), 200u);
    EXPECT_EQ(banc.garde("m199")->lu, true);
    EXPECT_EQ(banc.garde("m200")->lu, false);
    EXPECT_EQ(banc.garde("o1")->lu, false);
    // An unknown read state stays unknown; it is not turned into read although its id was in the
    // request made to the function.
    EXPECT_EQ(banc.garde("inconnu")->lu, std::nullopt);
    // One published state for the whole call, whatever the number of groups and messages marked.
    EXPECT_EQ(banc.pont->etats().size(), publies + 1);
}

TEST(MessageriePoste, SmsAuPatient) {
    BancMessagerie banc;
    banc.garder(Json{{"", Json::array({message("appel", {{"appel", {{"ref", "r"}, {"sms", {{"disponible", true}}}}}}),
                                        message("ferme", {{"appel", {{"ref", "r"}, {"sms", {{"disponible", false},
                                                                                          {"raison", " Pas de mobile "}}}}}}),
                                        message("sans", {{"appel", {{"ref", "r"}, {"sms", {{"disponible", false}}}}}}),
                                        message("nu")})}});
    EXPECT_EQ(sms_patient(*banc.coeur, "appel", " Bonjour\r\nà\tdemain ").valeur(), "SMS envoyé.");
    // The outer blanks and the tab are removed, and the CRLF becomes a single line feed. The tab
    // leaves no space behind, which is why the last two words are joined.
    EXPECT_EQ(banc.lire("sms")[0], (Json{{"message", "appel"}, {"texte", "Bonjour\nàdemain"}}));
    struct Cas {
        Json reponse;
        std::string issue;
        bool succes;
    } cas[] = {
        // A 202 that is not uncertain counts as sent.
        {{{"statut", 202}, {"corps", Json::object()}}, "SMS envoyé.", true},
        {{{"statut", 202}, {"corps", {{"motif", "incertain"}, {"erreur", "  À vérifier.  "}}}}, "À vérifier.", true},
        {{{"statut", 202}, {"corps", {{"motif", "incertain"}, {"erreur", "  "}}}},
         "Envoi incertain : vérifiez avant de le renvoyer.", true},
        {{{"statut", 400}, {"corps", Json::object()}}, "SMS refusé : 1 à 320 caractères.", false},
        {{{"statut", 404}, {"corps", Json::object()}}, "Ce message ne permet plus d'écrire au patient.", false},
        {{{"statut", 502}, {"corps", Json::object()}}, "Le SMS n'est pas parti.", false},
        {{{"statut", 409}, {"corps", {{"erreur", "Numéro bloqué."}}}}, "Numéro bloqué.", false},
        {{{"statut", 429}, {"corps", Json::object()}}, "Trop d'essais : réessayez dans une minute.", false},
        {{{"statut", 504}, {"corps", Json::object()}}, "Le standard a répondu 504.", false},
    };
    for (const auto& c : cas) {
        // One forced reply serves one send. The last case leaves 504, and yet the send that ends
        // the test gets the fake's usual success.
        banc.donnee("sms_reponse", c.reponse);
        auto r = sms_patient(*banc.coeur, "appel", "x");
        // The sentence for the user is in the value or in the error, so both are compared here and
        // the success is checked apart. An uncertain 202 counts as a success: its sentence asks to
        // verify before sending again, which a plain failure would not convey.
        EXPECT_EQ(r ? *r : r.erreur(), c.issue) << c.reponse.dump();
        EXPECT_EQ(static_cast<bool>(r), c.succes);
    }
    banc.nouvelles();
    // The reason given with the message is shown with its blanks untouched; without one, the next
    // case falls back to a fixed sentence.
    EXPECT_EQ(sms_patient(*banc.coeur, "ferme", "x").erreur(), " Pas de mobile ");
    EXPECT_EQ(sms_patient(*banc.coeur, "sans", "x").erreur(), "SMS indisponible.");
    EXPECT_EQ(sms_patient(*banc.coeur, "nu", "x").erreur(), "Ce message ne permet pas d'écrire au patient.");
    EXPECT_EQ(sms_patient(*banc.coeur, "appel", " \n \r\n").erreur(), "SMS : 1 à 320 caractères.");
    EXPECT_EQ(sms_patient(*banc.coeur, "appel", std::string(321, 'x')).erreur(), "SMS : 1 à 320 caractères.");
    EXPECT_EQ(banc.nouvelles(), 0u);
    // 321 characters are passed in, but the tab is removed before counting, which leaves the 320
    // allowed. Just above, 321 letters are refused.
    EXPECT_EQ(sms_patient(*banc.coeur, "appel", std::string(320, 'x') + "\t").valeur(), "SMS envoyé.");
}

}  // namespace
}  // namespace quorlin::standard::messagerie_poste
