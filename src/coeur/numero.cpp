/*
 * Dial targets start from one gate, cible_composable: an address written "sip:" or "sips:" passes
 * whole if adresse_sans_ajout finds nothing extra in it, and other text is cut to its dialable
 * characters. cible_de_saisie works before that gate, turning typed user names into addresses.
 * construire_cible_appel and uri_sip_de_cible work behind it and add a host from the state passed
 * in, the first also adding transport and outgoing line. Nothing is stored here; the functions
 * that take the state only read it, which is why their callers hold the core's main lock. Number
 * normalising and percent decoding stand apart from that path.
 */
#include "coeur/numero.hpp"

#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "commun/texte.hpp"
#include "standard/modeles/annuaire.hpp"

#include <algorithm>
#include <array>

namespace quorlin::coeur::numero {

namespace {

namespace texte = commun::texte;

// Compared as whole strings with the dialable form, so "15" matches but "150" or a form with a
// country code does not. An entry added here also stops construire_cible_appel from naming an
// outgoing line for that number.
constexpr std::array<std::string_view, 13> NUMEROS_URGENCE{
    "15", "17", "18", "112", "114", "115", "119", "191", "196", "197", "116000", "116006", "116117"};

// National numbers of these nine-digit prefixes belong to the Indian Ocean departments.
constexpr std::array<std::string_view, 6> PREFIXES_OUTRE_MER{"262", "263", "269", "639", "692", "693"};

// Used when the configured code does not start with "+", and also when it is "+262" but the number
// has none of the overseas prefixes.
constexpr std::string_view INDICATIF_PAR_DEFAUT = "+33";

std::optional<std::uint8_t> chiffre_hexa(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// The byte a "%" pair stands for, read as an unsigned hexadecimal number: two digits, or a "+"
// and one digit.
std::optional<std::uint8_t> octet_encode(char a, char b) {
    // The low digit is checked first because both accepted forms need it. With "+" it is the whole
    // value, so "%+A" gives 10; otherwise the largest result is 15 * 16 + 15 = 255, which still
    // fits the byte.
    const auto bas = chiffre_hexa(b);
    if (!bas) return std::nullopt;
    if (a == '+') return bas;
    const auto haut = chiffre_hexa(a);
    if (!haut) return std::nullopt;
    return static_cast<std::uint8_t>(*haut * 16 + *bas);
}

// Writes one code point in the shortest UTF-8 form, six bits per continuation byte. U+20AC is
// below 0x10000 and so takes three bytes: E2, 82, AC.
void ajouter_utf8(std::string& sortie, char32_t c) {
    if (c < 0x80) {
        sortie.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        sortie.push_back(static_cast<char>(0xC0 | (c >> 6)));
        sortie.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        sortie.push_back(static_cast<char>(0xE0 | (c >> 12)));
        sortie.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        sortie.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        sortie.push_back(static_cast<char>(0xF0 | (c >> 18)));
        sortie.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        sortie.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        sortie.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool est_adresse_sip(std::string_view cible) { return cible.size() > 3 && cible.starts_with("sip:"); }

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale
// and multi-byte characters stay intact.
std::string minuscules(std::string_view texte) {
    std::string sortie(texte);
    for (char& c : sortie) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return sortie;
}

// Whether a typed or directory address carries nothing but the address itself and the
// parameters the program writes into its own dial targets: no control character (raw or
// percent-encoded, which the engine would write into its request lines), no header part ("?"),
// and no parameter but the transport and the outgoing line (";ligne=" with a line identifier),
// so that a target dialled again, from the history or a link, keeps its line.
bool adresse_sans_ajout(std::string_view adresse) {
    // lire_caractere moves `position` forward itself, which is why the loop has no step of its
    // own.
    for (std::size_t position = 0; position < adresse.size();)
        if (texte::est_controle(texte::lire_caractere(adresse, position))) return false;
    if (adresse.find('?') != std::string_view::npos) return false;
    for (std::size_t i = 0; i < adresse.size(); ++i) {
        if (adresse[i] == '%' && i + 2 < adresse.size()) {
            const auto haut = chiffre_hexa(adresse[i + 1]);
            const auto bas = chiffre_hexa(adresse[i + 2]);
            // A high digit of 0 or 1 covers bytes 00 to 1F, and 7F is tested apart. "%0D" is
            // therefore refused while "%41" passes.
            if (haut && bas && (*haut < 2 || (*haut == 7 && *bas == 0xf))) return false;
        }
    }
    auto reste = adresse;
    for (auto point_virgule = reste.find(';'); point_virgule != std::string_view::npos;
         point_virgule = reste.find(';')) {
        // Each turn drops everything up to the next ";", so the address before the first one is
        // never read as a parameter. A parameter without "=" is refused, ";lr" for example.
        reste = reste.substr(point_virgule + 1);
        const auto parametre = reste.substr(0, reste.find(';'));
        const auto egal = parametre.find('=');
        if (egal == std::string_view::npos) return false;
        const auto nom = parametre.substr(0, egal);
        if (nom == "ligne") {
            if (!standard::modeles::annuaire::est_identifiant_annuaire(parametre.substr(egal + 1))) return false;
            continue;
        }
        if (minuscules(nom) != "transport") return false;
        const auto valeur = minuscules(parametre.substr(egal + 1));
        if (valeur != "udp" && valeur != "tcp" && valeur != "tls") return false;
    }
    return true;
}

// A letter, in ASCII or any byte of a character beyond it.
bool est_lettre(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; }

bool chiffre(char c) { return c >= '0' && c <= '9'; }

bool lettre_ascii(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A user part the dial box accepts: what people put in user names, nothing the engine would
// read as syntax.
bool utilisateur_valide(std::string_view u) {
    // The 64-byte limit and the ASCII set exclude "@", ":", ";" and "%", so an accepted name can
    // be placed before "@" without any escaping.
    return !u.empty() && u.size() <= 64 && std::ranges::all_of(u, [](char c) {
        return lettre_ascii(c) || chiffre(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '~';
    });
}

// A host name or IPv4 address, with an optional port from 1 to 65535.
bool hote_valide(std::string_view h) {
    if (const auto deux_points = h.rfind(':'); deux_points != std::string_view::npos) {
        const auto port = h.substr(deux_points + 1);
        // The length and digit tests come before std::stoul, which would throw on an empty or
        // non-numeric text; five digits cannot overflow it.
        if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, chiffre) || std::stoul(std::string(port)) == 0 ||
            std::stoul(std::string(port)) > 65535)
            return false;
        h = h.substr(0, deux_points);
    }
    if (h.empty() || h.size() > 253) return false;
    // Checks one label between dots per turn. Two dots in a row, or one at either end, give an
    // empty label and a refusal; a bracketed IPv6 address fails on its characters.
    for (std::size_t debut = 0;;) {
        const auto fin = std::min(h.find('.', debut), h.size());
        const auto etiquette = h.substr(debut, fin - debut);
        if (etiquette.empty() || etiquette.size() > 63 || etiquette.front() == '-' || etiquette.back() == '-' ||
            !std::ranges::all_of(etiquette, [](char c) { return lettre_ascii(c) || chiffre(c) || c == '-'; }))
            return false;
        if (fin == h.size()) return true;
        debut = fin + 1;
    }
}

}  // namespace

std::string mots_simples(std::string_view brut, std::size_t maximum) {
    std::string joint;
    for (auto mot : texte::mots(brut)) {
        if (!joint.empty()) joint.push_back(' ');
        joint.append(mot);
    }
    return std::string(texte::premiers_caracteres(joint, maximum));
}

std::optional<std::string> normaliser_numero(std::string_view texte, std::string_view indicatif) {
    auto d = chiffres_composables(texte);
    if (!d) return std::nullopt;
    // A single character is already final: a lone digit takes no country code.
    if (d->starts_with('+') || d->size() == 1) return d;
    // Appended rather than "+" + substr: g++ 12 at -O2 warns falsely (restrict) on the latter.
    if (d->starts_with("00")) return d->size() >= 8 ? std::string("+").append(*d, 2) : *d;
    // The leading 0 is dropped and nine digits remain. The overseas prefixes are tested before the
    // configured code, so "0692123456" gives "+262692123456" whatever the code, while "0612345678"
    // gives "+33612345678" even when the code is "+262".
    if (d->size() == 10 && d->starts_with('0')) {
        const auto national = d->substr(1);
        for (auto prefixe : PREFIXES_OUTRE_MER)
            if (national.starts_with(prefixe)) return "+262" + national;
        if (indicatif.starts_with('+'))
            return std::string(indicatif == "+262" ? INDICATIF_PAR_DEFAUT : indicatif) + national;
        return std::string(INDICATIF_PAR_DEFAUT) + national;
    }
    return d;
}

bool est_numero_urgence(std::string_view texte) {
    const auto d = chiffres_composables(texte);
    return d && std::ranges::find(NUMEROS_URGENCE, *d) != NUMEROS_URGENCE.end();
}

std::string decoder_pourcents(std::string_view texte) {
    std::string octets;
    octets.reserve(texte.size());
    // Bytes are gathered first and read as UTF-8 only afterwards, because one character may span
    // several sequences: "%C3%A9" is a single letter. Decoding happens once, so "%2541" gives
    // "%41" and not "A".
    for (std::size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] == '%' && i + 2 < texte.size()) {
            if (const auto octet = octet_encode(texte[i + 1], texte[i + 2])) {
                octets.push_back(static_cast<char>(*octet));
                i += 2;
                continue;
            }
        }
        octets.push_back(texte[i]);
    }
    if (texte::utf8_valide(octets)) return octets;
    std::string sortie;
    sortie.reserve(octets.size());
    // Reached only when the bytes are not valid UTF-8; the text is rebuilt character by character
    // so that what leaves here is valid.
    for (std::size_t position = 0; position < octets.size();) ajouter_utf8(sortie, texte::lire_caractere(octets, position));
    return sortie;
}

std::optional<std::string> cible_composable(std::string_view texte) {
    const auto rogne = texte::rogner(texte);
    if (rogne.starts_with("sip:") || rogne.starts_with("sips:")) {
        if (rogne.find_first_of("<>\" \n") != std::string_view::npos) return std::nullopt;
        if (!adresse_sans_ajout(rogne)) return std::nullopt;
        return std::string(rogne);
    }
    return chiffres_composables(rogne);
}

std::optional<coffre::reglages::Destinataire> nettoyer_destinataire(coffre::reglages::Destinataire entree) {
    entree.nom = mots_simples(entree.nom, 80);
    auto numero = cible_composable(entree.numero);
    if (!numero) return std::nullopt;
    entree.numero = std::move(*numero);
    // A branch made only of white space becomes no branch at all, and the entry is still kept; an
    // empty name, by contrast, rejects the entry.
    if (entree.agence) {
        entree.agence = mots_simples(*entree.agence, 80);
        if (entree.agence->empty()) entree.agence.reset();
    }
    if (entree.nom.empty()) return std::nullopt;
    return entree;
}

commun::Resultat<CibleAppel> construire_cible_appel(const coeur::EtatCoeur& etat, std::string_view cible) {
    const auto t = cible_composable(cible);
    if (!t) return commun::erreur(std::string(NUMERO_INVALIDE));
    const auto standard = appel::extraire_domaine_transport(etat);
    if (!standard) return CibleAppel{*t, false};
    // The line identifier is checked before use because it is glued into the address as a
    // parameter.
    const bool ligne_valide = etat.ligne_appel && standard::modeles::annuaire::est_identifiant_annuaire(*etat.ligne_appel);
    if (est_adresse_sip(*t)) {
        // This comes before the personal account is considered, so an address on the switchboard's
        // host goes through the switchboard even when `domaine_sip` is set. Another host is
        // dialled as given.
        if (appel::extraire_domaine_uri(*t) != standard->hote) return CibleAppel{*t, false};
        // With a TLS switchboard, a transport carried by the address is removed so that the next
        // line puts "tls" in its place: ";transport=udp" does not survive. With another transport,
        // the one already in the address is kept.
        auto adresse = standard->transport == "tls" ? retirer_parametres_transport(*t) : *t;
        if (adresse.find(";transport=") == std::string::npos) adresse += ";transport=" + standard->transport;
        const auto utilisateur = appel::extraire_numero_uri(adresse);
        // Only users starting with "contact-" get the current line here, and a line already in the
        // address wins over it.
        if (utilisateur && utilisateur->starts_with("contact-") && ligne_valide &&
            adresse.find(";ligne=") == std::string::npos)
            adresse += ";ligne=" + *etat.ligne_appel;
        return CibleAppel{std::move(adresse), true};
    }
    // With a personal account the bare number is handed over without a host and not marked as a
    // switchboard call.
    if (etat.domaine_sip) return CibleAppel{*t, false};
    const auto n = chiffres_composables(*t);
    if (!n) return commun::erreur(std::string(NUMERO_INVALIDE));
    // An emergency call never names a line: the switchboard routes it from the caller's site.
    const auto suffixe = ligne_valide && !est_numero_urgence(*t) ? ";ligne=" + *etat.ligne_appel : std::string();
    // The number goes out as dialled, without being put in international form: 0692123456 on host
    // H over tcp with valid line L gives "sip:0692123456@H;transport=tcp;ligne=L".
    return CibleAppel{"sip:" + *n + "@" + standard->hote + ";transport=" + standard->transport + suffixe, true};
}

commun::Resultat<std::string> cible_de_saisie(const coeur::EtatCoeur& etat, std::string_view saisie) {
    const auto t = texte::rogner(saisie);
    // Several words without "@" are a name typed beside a number ("Dr Payet 0692 12 34 56"): a
    // user name never holds white space, so they go to the number rules, which keep the digits.
    const bool nom_et_numero = texte::mots(t).size() > 1 && t.find('@') == std::string_view::npos;
    // est_lettre also counts bytes beyond ASCII, so an accented name goes on to utilisateur_valide
    // and is refused there, rather than being reduced to whatever digits it holds.
    if (t.starts_with("sip:") || t.starts_with("sips:") || t.starts_with("tel:") || nom_et_numero ||
        !std::ranges::any_of(t, est_lettre))
        return std::string(saisie);
    const auto arobase = t.find('@');
    // Without "@", `arobase` is npos and substr takes the whole text, so this one test serves both
    // a plain user name and the part before "@". A second "@" falls into the host part and is
    // refused there.
    if (!utilisateur_valide(t.substr(0, arobase))) return commun::erreur(std::string(ADRESSE_INVALIDE));
    if (arobase != std::string_view::npos) {
        if (!hote_valide(t.substr(arobase + 1))) return commun::erreur(std::string(ADRESSE_INVALIDE));
        return "sip:" + std::string(t);
    }
    std::optional<std::string> domaine = etat.domaine_sip;
    if (!domaine)
        if (auto standard = appel::extraire_domaine_transport(etat)) domaine = std::move(standard->hote);
    if (!domaine) return commun::erreur(std::string(COMPTE_SIP_NON_CONFIGURE));
    return "sip:" + std::string(t) + "@" + *domaine;
}

// Unlike construire_cible_appel, this adds neither transport nor line, and the personal account's
// domain comes before the switchboard's host. An address starting with "sip:" is returned
// unchanged.
commun::Resultat<std::string> uri_sip_de_cible(const coeur::EtatCoeur& etat, std::string_view cible) {
    const auto t = cible_composable(cible);
    if (!t) return commun::erreur(std::string(NUMERO_INVALIDE));
    if (est_adresse_sip(*t)) return *t;
    std::optional<std::string> domaine = etat.domaine_sip;
    if (!domaine)
        if (auto standard = appel::extraire_domaine_transport(etat)) domaine = std::move(standard->hote);
    if (!domaine) return commun::erreur(std::string(COMPTE_SIP_NON_CONFIGURE));
    return "sip:" + *t + "@" + *domaine;
}

std::string retirer_parametres_transport(std::string_view adresse) {
    std::string sortie;
    bool premier = true;
    for (std::size_t debut = 0;;) {
        const auto fin = std::min(adresse.find(';', debut), adresse.size());
        const auto morceau = adresse.substr(debut, fin - debut);
        // "transport=" is ten characters long, so lowering that much is enough to compare, and the
        // piece itself is copied with its own case. "sip:a@b;Transport=udp;ligne=x" becomes
        // "sip:a@b;ligne=x".
        std::string minuscule(morceau.substr(0, 10));
        for (char& c : minuscule) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (minuscule != "transport=") {
            // The separator is written before each kept piece but the first, so a removed
            // parameter leaves no doubled ";" behind.
            if (!premier) sortie.push_back(';');
            sortie.append(morceau);
            premier = false;
        }
        if (fin == adresse.size()) break;
        debut = fin + 1;
    }
    return sortie;
}

}  // namespace quorlin::coeur::numero
