/*
 * Creates call records, finds them again and extracts what their SIP addresses carry. creer_appel
 * appends a record to the core's state, filling it from the remote URI; the lookups return
 * pointers into the list they are given, and construire_vue_appel copies a record into the form
 * the page receives. The URI readers cut string_view slices with the shared helpers and copy only
 * the result. The named-parameter readers go through lire_parametre_uri, then apply their own
 * character rules, and text that breaks them yields nullopt.
 */
#include "coeur/appel.hpp"

#include "coeur/coeur.hpp"
#include "coeur/numero.hpp"
#include "commun/crypto.hpp"
#include "commun/texte.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlin::coeur::appel {

namespace {

namespace texte = commun::texte;

char minuscule_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string en_minuscules_ascii(std::string_view texte) {
    std::string sortie(texte);
    for (char& c : sortie) c = minuscule_ascii(c);
    return sortie;
}

bool egal_sans_casse(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return minuscule_ascii(x) == minuscule_ascii(y); });
}

// find_first_of gives npos when no separator occurs; the min turns that into the full length, so
// uncut text comes back whole.
std::string_view couper_au_premier(std::string_view texte, std::string_view separateurs) {
    return texte.substr(0, std::min(texte.find_first_of(separateurs), texte.size()));
}

// The address inside a display form: what follows the first "<", when there is one.
std::string_view apres_chevron(std::string_view texte) {
    const auto chevron = texte.find('<');
    return chevron == std::string_view::npos ? texte : texte.substr(chevron + 1);
}

// Removes at most one prefix, the first in the list that matches, and compares case-sensitively.
std::string_view sans_prefixe(std::string_view texte, std::initializer_list<std::string_view> prefixes) {
    for (auto prefixe : prefixes)
        if (texte.starts_with(prefixe)) return texte.substr(prefixe.size());
    return texte;
}

// Empty text is refused as well as text over maximum bytes, so callers need no separate empty
// check.
bool caracteres_parmi(std::string_view texte, std::size_t maximum, bool (*permis)(char)) {
    return !texte.empty() && texte.size() <= maximum && std::ranges::all_of(texte, permis);
}

// Characters that could hide or reorder what the page shows of a branch name.
bool caractere_refuse_agence(char32_t c) {
    // In order: control characters below space, DEL with the C1 controls, zero-width characters
    // and direction marks, bidirectional embeddings and overrides, bidirectional isolates, and the
    // byte order mark.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

// An explicit numero wins over the one in the URI. The returned reference is the element stored in
// etat.appels, not a copy, so changes made through it reach the state.
Appel& creer_appel(coeur::EtatCoeur& etat, bool sortant, std::string_view uri,
                   std::optional<std::string> numero, std::optional<std::string> nom, Instant maintenant) {
    Appel appel;
    appel.numero = numero ? std::move(numero) : extraire_numero_uri(uri);
    // Must come before the move of nom on the next line, since it tests whether a name was given.
    // Only a name passed in is marked as coming from the network.
    appel.sourceNom = nom ? std::optional(SourceNom::Reseau) : std::nullopt;
    appel.nom = std::move(nom);
    // These parameters describe an incoming call, so an outgoing one leaves the four fields unset
    // even if its URI contains them.
    if (!sortant) {
        appel.agenceAppelee = lire_agence_uri(uri);
        appel.organisation = lire_jeton_uri(uri, "organisation");
        appel.appelService = lire_jeton_uri(uri, "appel");
        appel.logicielNom = lire_jeton_uri(uri, "source");
    }
    appel.id = nouvel_identifiant();
    appel.debut = horodater_rfc3339(maintenant);
    appel.uriDistante = std::string(uri);
    appel.sens = sortant ? SensAppel::Sortant : SensAppel::Entrant;
    appel.phase = sortant ? PhaseAppel::Numerotation : PhaseAppel::Sonne;
    return etat.appels.emplace_back(std::move(appel));
}

VueAppel construire_vue_appel(const Appel& a) {
    // Designated initializers have to follow the declaration order of VueAppel; a new field goes
    // at its matching place here.
    return VueAppel{.id = a.id,
                    .sens = a.sens,
                    .phase = a.phase,
                    .numero = a.numero,
                    .nom = a.nom,
                    .debut = a.debut,
                    .decrocheLe = a.decrocheLe,
                    .muet = a.muet,
                    // Shown recorded only once the engine has reported a recording file of the
                    // call: a recording that never started is not shown running.
                    .enregistre = a.enregistre && !a.fichiersEnregistrement.empty(),
                    .enregistrementProposable = a.enregistrementProposable,
                    .qualite = a.qualite,
                    .mesures = a.mesures,
                    .lieA = a.lieA,
                    .conference = a.conference,
                    .client = a.client,
                    .identification = a.identification,
                    .viaStandard = a.viaStandard,
                    .transfertVers = a.transfertVers,
                    .agenceAppelee = a.agenceAppelee,
                    .transferePar = a.transferePar,
                    .sourceNom = a.sourceNom,
                    .organisation = a.organisation,
                    .appelService = a.appelService,
                    .logicielNom = a.logicielNom,
                    .noteTransfert = a.noteTransfert,
                    .attenteDistante = a.attenteDistante,
                    .chiffre = a.chiffre,
                    .sonnerieDistante = a.sonnerieDistante};
}

Appel* trouver_appel_moteur(std::vector<Appel>& appels, std::string_view id_moteur) {
    // The search is written once, in the const overload. The cast only gives back the mutability
    // the caller's vector already had.
    return const_cast<Appel*>(trouver_appel_moteur(std::as_const(appels), id_moteur));
}

// Calls that have no engine id yet are skipped. Unlike trouver_appel_ouvert, this lookup does not
// look at fin, so an ended call can still be found.
const Appel* trouver_appel_moteur(const std::vector<Appel>& appels, std::string_view id_moteur) {
    for (const auto& appel : appels)
        if (appel.idMoteur && *appel.idMoteur == id_moteur) return &appel;
    return nullptr;
}

Appel* trouver_appel_ouvert(std::vector<Appel>& appels, std::string_view id) {
    return const_cast<Appel*>(trouver_appel_ouvert(std::as_const(appels), id));
}

// A call with fin set counts as closed and is passed over, even when its id matches.
const Appel* trouver_appel_ouvert(const std::vector<Appel>& appels, std::string_view id) {
    for (const auto& appel : appels)
        if (appel.id == id && !appel.fin) return &appel;
    return nullptr;
}

std::string nouvel_identifiant() {
    auto octets = commun::crypto::octets_aleatoires(16);
    octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);  // version 4
    octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string texte;
    texte.reserve(36);
    for (std::size_t i = 0; i < octets.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping of a UUID, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) texte.push_back('-');
        fmt::format_to(std::back_inserter(texte), "{:02x}", octets[i]);
    }
    return texte;
}

std::string horodater_rfc3339(Instant moment) {
    return commun::temps::rfc3339_utc(moment, commun::temps::Fraction::Millisecondes);
}

// Comparison key: the part up to "@" keeps its case, because SIP user names are case-sensitive,
// while the host is lowered. "<sip:Poste@HOTE:5060;x=1>" gives "Poste@hote:5060", so the port
// still counts. Without "@" the whole text is treated as a host and lowered.
std::string cle_adresse_sip(std::string_view adresse) {
    auto reste = texte::rogner(adresse);
    reste.remove_prefix(std::min(reste.find_first_not_of('<'), reste.size()));
    reste = sans_prefixe(couper_au_premier(reste, ">;?"), {"sips:", "sip:"});
    const auto arobase = reste.find('@');
    if (arobase == std::string_view::npos) return en_minuscules_ascii(reste);
    return std::string(reste.substr(0, arobase + 1)) + en_minuscules_ascii(reste.substr(arobase + 1));
}

bool meme_adresse_sip(std::string_view a, std::string_view b) { return cle_adresse_sip(a) == cle_adresse_sip(b); }

// Looser than cle_adresse_sip: it skips a display name before "<", lowers the user part too and
// drops the default SIP port. "Accueil <sip:Poste@HOTE:5060>" gives "poste@hote", whereas ":5061"
// would stay.
std::string normaliser_adresse_sip(std::string_view adresse) {
    auto reste = sans_prefixe(couper_au_premier(apres_chevron(texte::rogner(adresse)), ">;?"), {"sips:", "sip:"});
    if (reste.ends_with(":5060")) reste.remove_suffix(5);
    return en_minuscules_ascii(reste);
}

std::optional<std::string> extraire_numero_uri(std::string_view adresse) {
    auto reste = couper_au_premier(apres_chevron(texte::rogner(adresse)), ">");
    reste = couper_au_premier(sans_prefixe(reste, {"sip:", "sips:", "tel:"}), "@;?");
    // Decoding comes after the cut, so an escaped "@" or ";" inside the number does not end it
    // early. Withheld callers, sent as "anonymous" or "unknown" in any case, then count as having
    // no number.
    auto numero = numero::decoder_pourcents(reste);
    if (numero.empty() || egal_sans_casse(numero, "anonymous") || egal_sans_casse(numero, "unknown"))
        return std::nullopt;
    return numero;
}

// Only "sip:" and "sips:" addresses have a domain here; "tel:" or a bare host gives nullopt. The
// port is kept: "sip:12@Hote:5070;x=1" gives "hote:5070".
std::optional<std::string> extraire_domaine_uri(std::string_view adresse) {
    auto reste = couper_au_premier(apres_chevron(texte::rogner(adresse)), ">?");
    if (reste.starts_with("sip:"))
        reste.remove_prefix(4);
    else if (reste.starts_with("sips:"))
        reste.remove_prefix(5);
    else
        return std::nullopt;
    if (const auto arobase = reste.rfind('@'); arobase != std::string_view::npos) reste.remove_prefix(arobase + 1);
    reste = couper_au_premier(reste, ";");
    if (reste.empty()) return std::nullopt;
    return en_minuscules_ascii(reste);
}

// Returns the raw value of the first parameter with that name, ignoring case; it is not decoded
// and may be empty. In "sip:12;a=1@hote;x;agence=Nord?y=2", the headers after "?" go first, then
// everything through the last "@", so "a" in the user part is not taken for a parameter. "x" has
// no "=" and is skipped, and "agence" gives "Nord".
std::optional<std::string> lire_parametre_uri(std::string_view adresse, std::string_view nom) {
    auto reste = couper_au_premier(couper_au_premier(apres_chevron(texte::rogner(adresse)), ">"), "?");
    if (const auto arobase = reste.rfind('@'); arobase != std::string_view::npos) reste.remove_prefix(arobase + 1);
    auto point_virgule = reste.find(';');
    while (point_virgule != std::string_view::npos) {
        reste.remove_prefix(point_virgule + 1);
        point_virgule = reste.find(';');
        // On the last parameter point_virgule is npos, so the piece runs to the end and the loop
        // stops after it.
        const auto morceau = reste.substr(0, std::min(point_virgule, reste.size()));
        const auto egal = morceau.find('=');
        if (egal == std::string_view::npos) continue;
        if (egal_sans_casse(texte::rogner(morceau.substr(0, egal)), nom)) return std::string(morceau.substr(egal + 1));
    }
    return std::nullopt;
}

// Decodes, trims and lowers before checking, so "Mon%2DService" becomes "mon-service". One
// character outside a-z, 0-9, "-" and "_", or more than 64 bytes, rejects the whole token.
std::optional<std::string> lire_jeton_uri(std::string_view adresse, std::string_view nom) {
    const auto brut = lire_parametre_uri(adresse, nom);
    if (!brut) return std::nullopt;
    auto jeton = en_minuscules_ascii(texte::rogner(numero::decoder_pourcents(*brut)));
    if (!caracteres_parmi(jeton, 64, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        }))
        return std::nullopt;
    return jeton;
}

// Checked without decoding and returned with its case intact, unlike lire_jeton_uri; a percent
// escape therefore makes the value invalid.
std::optional<std::string> lire_transfere_par(std::string_view adresse) {
    auto valeur = lire_parametre_uri(adresse, "transfere-par");
    if (!valeur || !caracteres_parmi(*valeur, 64, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        }))
        return std::nullopt;
    return valeur;
}

std::optional<std::string> lire_agence_uri(std::string_view adresse) {
    const auto brut = lire_parametre_uri(adresse, "agence");
    if (!brut) return std::nullopt;
    const auto decode = numero::decoder_pourcents(*brut);
    // The check runs on the decoded text, so an escaped control character is caught too. One
    // refused character rejects the whole name instead of being removed from it. lire_caractere
    // moves position forward, which is why the loop has no increment.
    for (std::size_t position = 0; position < decode.size();)
        if (caractere_refuse_agence(texte::lire_caractere(decode, position))) return std::nullopt;
    auto agence = std::string(texte::rogner(numero::mots_simples(decode, 80)));
    if (agence.empty()) return std::nullopt;
    return agence;
}

// Needs aor_standard to be set and to hold a domain. The transport defaults to "udp".
std::optional<DomaineTransport> extraire_domaine_transport(const coeur::EtatCoeur& etat) {
    if (!etat.aor_standard) return std::nullopt;
    auto hote = extraire_domaine_uri(*etat.aor_standard);
    if (!hote) return std::nullopt;
    std::string transport = "udp";
    std::string_view reste = *etat.aor_standard;
    for (auto point_virgule = reste.find(';'); point_virgule != std::string_view::npos; point_virgule = reste.find(';')) {
        reste.remove_prefix(point_virgule + 1);
        const auto morceau = couper_au_premier(reste, ";");
        if (!morceau.starts_with("transport=")) continue;
        const auto valeur = morceau.substr(10);
        // The first "transport=" parameter settles the search: an unknown value keeps "udp", and
        // later ones are not read.
        if (valeur == "tcp" || valeur == "tls" || valeur == "udp") transport = std::string(valeur);
        break;
    }
    return DomaineTransport{std::move(*hote), std::move(transport)};
}

}  // namespace quorlin::coeur::appel
