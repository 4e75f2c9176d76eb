/*
 * Decodes what the engine sends into typed values and encodes the commands that go back. Incoming
 * bytes pass through extraire_trames, which cuts the receive buffer into payloads, then
 * lire_trame, which parses one payload as JSON and sorts it into reply, event or dropped frame.
 * Events go on to lire_evenement, where the "type" text selects the struct to build. Outgoing
 * commands take the shorter path of encoder_commande and encoder_netstring. No state is kept here:
 * an unfinished frame survives between reads only in the caller's buffer.
 */
#include "moteur/protocole.hpp"

#include "commun/texte.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorlin::moteur::protocole {

namespace {

using commun::json::Valeur;

// A length prefix is at most nine digits; the tenth byte without ":" cannot start a valid frame.
constexpr std::size_t CHIFFRES_MAX = 9;

// The member as text; a missing, non-string or empty member counts as absent.
std::optional<std::string> texte_non_vide(const Valeur& objet, std::string_view cle) {
    auto texte = lire_champ_texte(objet, cle);
    if (texte && texte->empty()) return std::nullopt;
    return texte;
}

// For members that the structs hold as plain strings. Missing, non-string and empty all look alike
// afterwards, so an event without "id" still goes out, with an empty idMoteur.
std::string texte_ou_vide(const Valeur& objet, std::string_view cle) {
    return lire_champ_texte(objet, cle).value_or(std::string{});
}

// A JSON number of any form as a 64-bit real; anything else counts as 0.
double nombre(const Valeur& objet, std::string_view cle) {
    if (!objet.is_object()) return 0;
    const auto membre = objet.find(cle);
    if (membre == objet.end() || !membre->is_number()) return 0;
    return membre->get<double>();
}

// The pieces are views into `texte`, whose storage must outlive them. There is at least one piece,
// an empty one for empty text. With a limit, the last piece keeps the remaining separators:
// "sndfile,dump,/a,b" cut in 3 ends with "/a,b".
std::vector<std::string_view> decouper(std::string_view texte, char separateur,
                                       std::size_t morceaux_max = SIZE_MAX) {
    std::vector<std::string_view> morceaux;
    while (morceaux.size() + 1 < morceaux_max) {
        const auto position = texte.find(separateur);
        if (position == std::string_view::npos) break;
        morceaux.push_back(texte.substr(0, position));
        texte.remove_prefix(position + 1);
    }
    morceaux.push_back(texte);
    return morceaux;
}

bool contient_blanc(std::string_view texte) {
    // The loop has no increment of its own: lire_caractere moves `position` past the character it
    // reads.
    for (std::size_t position = 0; position < texte.size();)
        if (commun::texte::est_espace(commun::texte::lire_caractere(texte, position))) return true;
    return false;
}

bool egal_sans_casse(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal is given no end for `b`. The lambda takes
    // unsigned char since std::tolower is undefined for negative values.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string en_minuscules(std::string_view texte) {
    std::string resultat(texte);
    for (auto& c : resultat) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return resultat;
}

// The count of new messages from a message-summary body ("Voice-Message: 2/8" gives 2).
std::optional<std::uint32_t> lire_nouveaux_messages(std::string_view corps) {
    constexpr std::string_view MARQUE = "voice-message:";
    for (auto ligne : decouper(corps, '\n')) {
        if (!ligne.empty() && ligne.back() == '\r') ligne.remove_suffix(1);
        const std::string propre = en_minuscules(commun::texte::rogner(ligne));
        // The first line with the marker decides: if its number is unreadable the answer is
        // nothing, and later lines are not tried. The marker is lower case because it is compared
        // with the lowered line.
        if (!propre.starts_with(MARQUE)) continue;
        std::string_view reste = commun::texte::rogner(std::string_view(propre).substr(MARQUE.size()));
        // Without a "/" find gives npos and substr keeps the whole text, so "Voice-Message: 2"
        // also gives 2.
        reste = commun::texte::rogner(reste.substr(0, reste.find('/')));
        return lire_decimal_u32(reste);
    }
    return std::nullopt;
}

// Chooses the most specific of three kinds. Replaced rings are tested before the account because
// AppelEntrantSurCompte has no field for them, whereas AppelEntrantRemplacant can also carry the
// account.
EvenementMoteur lire_appel_entrant(const Valeur& objet, std::string id,
                                   std::optional<std::string> compte) {
    std::string uri = texte_ou_vide(objet, "peeruri");
    auto nom = texte_non_vide(objet, "peerdisplayname");
    auto sonneries = lire_sonneries_remplacees(objet);
    if (!sonneries.empty())
        return AppelEntrantRemplacant{std::move(id), std::move(uri), std::move(nom),
                                      std::move(compte), std::move(sonneries)};
    if (compte)
        return AppelEntrantSurCompte{std::move(id), std::move(uri), std::move(nom), std::move(*compte)};
    return AppelEntrant{std::move(id), std::move(uri), std::move(nom)};
}

// "0,audio[,…]": the voice stream is now secured; other codes and streams are of no use here.
EvenementMoteur lire_chiffrement_media(std::string id, const std::optional<std::string>& param) {
    if (!param) return EvenementIgnore{};
    const auto morceaux = decouper(*param, ',');
    if (morceaux.size() >= 2 && morceaux[0] == "0" && morceaux[1] == "audio")
        return VoixChiffree{std::move(id)};
    return EvenementIgnore{};
}

// "sndfile,dump,<path>", "sndfile,close_enc|close_dec,<path>" and "sndfile,echec,<path>"; the path
// keeps its commas.
EvenementMoteur lire_module(const std::optional<std::string>& param) {
    const std::string_view texte = param ? std::string_view(*param) : std::string_view{};
    const auto morceaux = decouper(texte, ',', 3);
    // The count is checked before any piece is indexed, so "sndfile,dump" with no second comma is
    // ignored. "sndfile,dump," does pass, with an empty path.
    if (morceaux.size() != 3 || morceaux[0] != "sndfile") return EvenementIgnore{};
    if (morceaux[1] == "dump") return EnregistrementOuvert{std::string(morceaux[2])};
    if (morceaux[1] == "close_enc" || morceaux[1] == "close_dec")
        return EnregistrementFerme{std::string(morceaux[2])};
    if (morceaux[1] == "echec") return EnregistrementEchoue{std::string(morceaux[2])};
    return EvenementIgnore{};
}

// Returns nothing only for a "CALL_RTCP" without usable figures, which lire_trame then drops. An
// unknown type gives EvenementIgnore instead, a real event that reaches the caller. Each branch
// that moves `id`, `param` or `compte` returns at once, so no moved-from value is read later.
std::optional<EvenementMoteur> lire_evenement(const Valeur& objet) {
    const std::string type = texte_ou_vide(objet, "type");
    std::string id = texte_ou_vide(objet, "id");
    auto param = texte_non_vide(objet, "param");
    auto compte = texte_non_vide(objet, "accountaor");

    // The two flags are `inscrit` and `enCours`. A failure is the case where both are false, and
    // only the finished states carry `param` as their detail.
    if (type == "REGISTERING") return InscriptionCompte{false, true, std::nullopt, std::move(compte)};
    if (type == "REGISTER_OK")
        return InscriptionCompte{true, false, std::move(param), std::move(compte)};
    if (type == "REGISTER_FAIL" || type == "FALLBACK_FAIL")
        return InscriptionCompte{false, false, std::move(param), std::move(compte)};
    if (type == "CALL_INCOMING") return lire_appel_entrant(objet, std::move(id), std::move(compte));
    if (type == "CALL_OUTGOING") return AppelSortant{std::move(id), texte_ou_vide(objet, "peeruri")};
    if (type == "CALL_RINGING" || type == "CALL_PROGRESS") return AppelSonne{std::move(id)};
    if (type == "CALL_ESTABLISHED") return AppelEtabli{std::move(id)};
    if (type == "CALL_CLOSED") return AppelClos{std::move(id), std::move(param)};
    if (type == "CALL_HOLD") return AttenteDistante{std::move(id)};
    if (type == "CALL_RESUME") return RepriseDistante{std::move(id)};
    if (type == "CALL_MENC") return lire_chiffrement_media(std::move(id), param);
    if (type == "REFER" || type == "TRANSFER") return TransfertDemande{std::move(id), std::move(param)};
    if (type == "TRANSFER_FAILED") return TransfertEchoue{std::move(id), std::move(param)};
    if (type == "CALL_RTCP") {
        auto mesures = lire_mesures_rtcp(objet, std::move(id));
        if (!mesures) return std::nullopt;
        return std::move(*mesures);
    }
    if (type == "MODULE") return lire_module(param);
    // A notification without a readable count is still reported, with `nouveaux` absent rather
    // than 0.
    if (type == "MWI_NOTIFY")
        return MessagerieVocale{param ? lire_nouveaux_messages(*param) : std::nullopt};
    if (type == "EXIT" || type == "SHUTDOWN") return MoteurArrete{};
    return EvenementIgnore{};
}

}  // namespace

// The length counts bytes, not characters: "abc" becomes "3:abc,", while a two-byte UTF-8 "é"
// becomes "2:é,".
std::string encoder_netstring(std::string_view payload) {
    std::string trame = std::to_string(payload.size());
    trame.reserve(trame.size() + payload.size() + 2);
    trame += ':';
    trame += payload;
    trame += ',';
    return trame;
}

// Works on an offset and erases once at the end. With "5:hello,3:ab" the first comma is at index
// 7, so `debut` becomes 8. The second frame would need its comma at index 5 of a 4-byte rest, so
// the loop stops and "3:ab" stays in the buffer.
commun::Resultat<std::vector<std::string>> extraire_trames(std::string& tampon) {
    std::vector<std::string> trames;
    std::size_t debut = 0;
    const auto malforme = [] { return commun::erreur("trame de contrôle malformée"); };
    while (debut < tampon.size()) {
        const std::string_view reste = std::string_view(tampon).substr(debut);
        const auto deux_points = reste.find(':');
        if (deux_points == std::string_view::npos) {
            // Up to ten bytes without a colon wait for the next read. A longer run is an error, so
            // a stream that never sends a colon is not waited on for ever.
            if (reste.size() > CHIFFRES_MAX + 1) return malforme();
            break;
        }
        // Refuses an empty prefix. The cap on digits keeps the sum below at most 999999999, which
        // cannot overflow.
        if (deux_points == 0 || deux_points > CHIFFRES_MAX) return malforme();
        std::size_t longueur = 0;
        for (char c : reste.substr(0, deux_points)) {
            if (c < '0' || c > '9') return malforme();
            longueur = longueur * 10 + static_cast<std::size_t>(c - '0');
        }
        // Tested as soon as the prefix is in, so an oversized frame is refused without waiting for
        // its payload.
        if (longueur > TAILLE_MAX_TRAME) return malforme();
        const std::size_t virgule = deux_points + 1 + longueur;
        // Also covers a payload that is complete but whose closing comma has not arrived yet.
        if (virgule >= reste.size()) break;
        if (reste[virgule] != ',') return malforme();
        trames.emplace_back(reste.substr(deux_points + 1, longueur));
        debut += virgule + 1;
    }
    // The error returns skip this line and leave the buffer as it was, so another call on the same
    // bytes fails again.
    tampon.erase(0, debut);
    return trames;
}

// All three keys are written even when the parameters are empty. lire_trame reads a "token" member
// back from each reply.
std::string encoder_commande(const CommandeControle& commande, std::string_view token) {
    Valeur objet = Valeur::object();
    objet["command"] = commande.nom;
    objet["params"] = commande.parametres;
    objet["token"] = std::string(token);
    return encoder_netstring(commun::json::ecrire(objet));
}

TrameLue lire_trame(std::string_view payload) {
    auto analyse = commun::json::analyser(payload);
    if (!analyse || !analyse->is_object()) return std::monostate{};
    const Valeur& objet = *analyse;

    const auto reponse = objet.find("response");
    // Replies are tested before events, so a frame marked as both counts as a reply. Only the JSON
    // boolean true is accepted here, while "event" below may also be the string "true".
    if (reponse != objet.end() && reponse->is_boolean() && reponse->get<bool>()) {
        const auto ok = objet.find("ok");
        return ReponseControle{texte_ou_vide(objet, "token"),
                               ok != objet.end() && ok->is_boolean() && ok->get<bool>(),
                               texte_ou_vide(objet, "data")};
    }
    const auto evenement = objet.find("event");
    const bool est_evenement =
        evenement != objet.end() &&
        ((evenement->is_boolean() && evenement->get<bool>()) ||
         (evenement->is_string() && evenement->get_ref<const std::string&>() == "true"));
    if (!est_evenement) return std::monostate{};
    auto decode = lire_evenement(objet);
    if (!decode) return std::monostate{};
    return std::move(*decode);
}

std::optional<std::string> lire_champ_texte(const Valeur& objet, std::string_view cle) {
    if (!objet.is_object()) return std::nullopt;
    const auto membre = objet.find(cle);
    if (membre == objet.end() || !membre->is_string()) return std::nullopt;
    return membre->get<std::string>();
}

std::vector<std::string> lire_sonneries_remplacees(const Valeur& evenement) {
    constexpr std::string_view ENTETE = "X-Remplace-Sonnerie";
    constexpr std::size_t TAILLE_MAX_ID = 256;
    std::vector<std::string> sonneries;
    const auto entetes = evenement.is_object() ? evenement.find("entetes") : evenement.end();
    // For a non-object event `entetes` is already end(), so this test stops before it is
    // dereferenced.
    if (entetes == evenement.end() || !entetes->is_object()) return sonneries;
    for (const auto& [nom, valeur] : entetes->items()) {
        // Names are compared one by one because the header's case may vary, which a lookup by key
        // would miss.
        if (!egal_sans_casse(nom, ENTETE)) continue;
        // The first header with this name settles the result, even when its value is not a string.
        if (!valeur.is_string()) return sonneries;
        // Unusable ids are skipped without rejecting the others: "a1, a1,b 2,,c3" gives a1 and c3.
        // An id of 256 bytes is kept, one of 257 is not.
        for (auto morceau : decouper(valeur.get_ref<const std::string&>(), ',')) {
            morceau = commun::texte::rogner(morceau);
            if (morceau.empty() || morceau.size() > TAILLE_MAX_ID || contient_blanc(morceau)) continue;
            if (std::find(sonneries.begin(), sonneries.end(), morceau) != sonneries.end()) continue;
            sonneries.emplace_back(morceau);
        }
        return sonneries;
    }
    return sonneries;
}

// An "rx" that is present but not an object still gives a result: loss and jitter stay 0 and the
// round trip is read, since it sits beside "rx" and not inside it.
std::optional<MesuresRtcp> lire_mesures_rtcp(const Valeur& evenement, std::string idMoteur) {
    const auto stats = evenement.is_object() ? evenement.find("rtcp_stats") : evenement.end();
    if (stats == evenement.end() || !stats->is_object()) return std::nullopt;
    const auto rx = stats->find("rx");
    if (rx == stats->end()) return std::nullopt;
    MesuresRtcp mesures{std::move(idMoteur)};
    if (rx->is_object()) {
        const double envoyes = nombre(*rx, "sent");
        // RTCP's cumulative loss can be negative when duplicates arrive, hence the floor at 0.
        const double perdus = std::max(0.0, nombre(*rx, "lost"));
        // The total is taken as sent plus lost: 95 and 5 give 5 percent. With both at 0 the
        // division is skipped and the loss stays 0.
        if (envoyes + perdus > 0) mesures.perte = perdus * 100 / (envoyes + perdus);
        // The engine counts jitter and round trip in microseconds.
        mesures.gigue = nombre(*rx, "jit") / 1000;
    }
    mesures.rtt = nombre(*stats, "rtt") / 1000;
    return mesures;
}

std::optional<std::uint32_t> lire_decimal_u32(std::string_view texte) {
    // std::from_chars accepts no leading "+", so one is removed by hand; "++2" then fails the
    // digit test.
    if (texte.starts_with('+')) texte.remove_prefix(1);
    if (texte.empty() || !std::all_of(texte.begin(), texte.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t valeur = 0;
    const auto [fin, code] = std::from_chars(texte.data(), texte.data() + texte.size(), valeur);
    // 4294967295 is accepted; 4294967296 makes from_chars report out of range and gives nothing.
    if (code != std::errc{} || fin != texte.data() + texte.size()) return std::nullopt;
    return valeur;
}

}  // namespace quorlin::moteur::protocole
