/*
 * Reads a loosely shaped JSON directory into an `AnnuairePostes`, dropping unusable entries
 * instead of failing the whole read. `lire_annuaire_postes` drives it: offices come first, and
 * their readers also append to the one contact list that the directory's own contacts then join.
 * Lookups go through `membre` and `chaine`, so a missing key or a wrong type becomes an absent
 * value that each reader handles with a default, a refusal or a fallback. Texts read by key are
 * cleaned by `nettoyer_texte`, and targets and ids must also pass `est_identifiant_annuaire`.
 */
#include "standard/modeles/annuaire.hpp"

#include "commun/texte.hpp"

#include <algorithm>

namespace quorlin::standard::modeles::annuaire {

namespace {

using commun::json::Valeur;
namespace texte = commun::texte;

// Bounds on what is kept, not conditions for accepting the document: lists and texts are cut at
// them, while a simultaneous-call count beyond its bound is ignored rather than clamped.
constexpr std::size_t LONGUEUR_TEXTE_MAX = 120;
constexpr std::size_t LIBELLES_MAX = 20;
constexpr std::size_t MEMBRES_MAX = 500;
constexpr std::size_t CONTACTS_MAX = 200;
constexpr std::size_t NUMEROS_CONTACT_MAX = 4;
constexpr std::uint32_t SIMULTANES_MAX = 1000;

// The member `cle` of an object, or null for anything else.
const Valeur& membre(const Valeur& valeur, std::string_view cle) {
    // Static because a reference to it is returned. It lets lookups be chained: a member of an
    // absent member is again this null.
    static const Valeur absent;
    if (!valeur.is_object()) return absent;
    auto trouve = valeur.find(cle);
    return trouve == valeur.end() ? absent : *trouve;
}

// The pointer aims inside `valeur`, which must outlive it. Numbers are not converted, so a target
// written as 12 instead of "12" counts as absent.
const std::string* chaine(const Valeur& valeur) {
    return valeur.is_string() ? valeur.get_ptr<const std::string*>() : nullptr;
}

// Accepts only JSON true or false; 1 or "true" gives none, which leaves the choice of default to
// the caller.
std::optional<bool> booleen(const Valeur& valeur) {
    if (!valeur.is_boolean()) return std::nullopt;
    return valeur.get<bool>();
}

// The text rules of the directory: words joined by one space, control characters dropped,
// at most 120 characters.
std::optional<std::string> nettoyer_texte(std::string_view brut) {
    std::string joint;
    for (std::string_view mot : texte::mots(brut)) {
        if (!joint.empty()) joint.push_back(' ');
        joint.append(mot);
    }
    // Characters are decoded whole before being tested, since `lire_caractere` moves `position`
    // past the one it reads. The bytes from `debut` to there are copied together, which keeps a
    // multi-byte character in one piece.
    std::string propre;
    for (std::size_t position = 0; position < joint.size();) {
        const std::size_t debut = position;
        if (!texte::est_controle(texte::lire_caractere(joint, position)))
            propre.append(joint, debut, position - debut);
    }
    // The limit counts characters while `resize` counts bytes, hence the detour through the byte
    // size of the allowed prefix.
    propre.resize(texte::premiers_caracteres(propre, LONGUEUR_TEXTE_MAX).size());
    if (propre.empty()) return std::nullopt;
    return propre;
}

// Turns a text that breaks the identifier rules into none, so callers test a single condition for
// both missing and malformed. Inner spaces survive the cleaning and are refused here: "poste 12"
// gives none.
std::optional<std::string> identifiant(std::optional<std::string> texte) {
    if (texte && !est_identifiant_annuaire(*texte)) return std::nullopt;
    return texte;
}

// The dialable number of a text, when at least two characters follow its leading "+".
std::optional<std::string> numero_composable(std::string_view texte) {
    // Measures what follows the plus sign: "+33" leaves 3 - 1 = 2 and passes, "+3" leaves 1 and is
    // refused, "15" leaves 2 - 0 = 2 and passes.
    auto chiffres = commun::texte::chiffres_composables(texte);
    if (!chiffres || chiffres->size() - chiffres->find_first_not_of('+') < 2) return std::nullopt;
    return chiffres;
}

// The assistant target of an office: a dialable number written with optional spaces, dots and
// hyphens, else an identifier.
std::optional<std::string> lire_cible_assistant(const Valeur& valeur) {
    std::optional<std::string> brut;
    if (const std::string* s = chaine(valeur))
        brut = std::string(texte::rogner(*s));
    else if (valeur.is_object())
        brut = lire_texte_annuaire(valeur, {"cible", "numero"});
    if (!brut) return std::nullopt;
    // Equality with the dialable form proves that only spaces, dots and hyphens were set aside.
    // "12-34" shrinks to "1234" and is taken as a number, whereas the letters of "poste-12" stay
    // in `serre`, so it is kept as written, as an identifier. The number test must come first,
    // because "12-34" would also pass as an identifier.
    std::string serre = *brut;
    std::erase_if(serre, [](char c) { return c == ' ' || c == '.' || c == '-'; });
    if (auto numero = numero_composable(*brut); numero && *numero == serre) return numero;
    if (est_identifiant_annuaire(*brut)) return brut;
    return std::nullopt;
}

// A station without a valid target is dropped, since the target is the one field that has no
// default.
std::optional<PosteAnnuaire> lire_poste(const Valeur& valeur) {
    auto cible = identifiant(lire_texte_annuaire(valeur, {"cible", "id"}));
    if (!cible) return std::nullopt;
    PosteAnnuaire poste;
    // The name must be settled before the next line moves `cible` away, as it falls back on that
    // target.
    poste.nom = lire_texte_annuaire(valeur, {"nom", "libelle"}).value_or(*cible);
    poste.cible = std::move(*cible);
    poste.agences = lire_libelles_annuaire(membre(valeur, "agences"));
    const std::string* reception = chaine(membre(valeur, "reception"));
    poste.transfertsSeulement = reception && *reception == "transferts";
    // Reachable unless the directory says otherwise, the opposite of the rule for members in
    // `lire_membre`.
    poste.joignable = booleen(membre(valeur, "joignable")).value_or(true);
    poste.conseillers = lire_libelles_annuaire(membre(valeur, "conseillers"));
    return poste;
}

std::optional<MembreAnnuaire> lire_membre(const Valeur& valeur) {
    auto id = identifiant(lire_texte_annuaire(valeur, {"id", "membre"}));
    auto nom = lire_texte_annuaire(valeur, {"nom", "libelle"});
    if (!id || !nom) return std::nullopt;
    MembreAnnuaire resultat{std::move(*id), std::move(*nom), std::nullopt, false};
    // The station may be an object or a bare string. The bare string is not cleaned, so
    // surrounding spaces make `identifiant` refuse it; the member is then kept without a station.
    const Valeur& poste = membre(valeur, "poste");
    if (poste.is_object())
        resultat.poste = lire_texte_annuaire(poste, {"cible", "id"});
    else if (const std::string* s = chaine(poste))
        resultat.poste = *s;
    resultat.poste = identifiant(std::move(resultat.poste));
    // Needs both a valid station and an explicit true: comparing an empty optional with true gives
    // false.
    resultat.joignable = resultat.poste && booleen(membre(valeur, "joignable")) == true;
    return resultat;
}

// Gathers candidates first, the `numeros` array before the named fields, then filters them. That
// order decides which label survives when a number appears twice.
std::vector<NumeroContact> lire_numeros_contact(const Valeur& valeur) {
    std::vector<NumeroContact> candidats;
    const Valeur& numeros = membre(valeur, "numeros");
    if (numeros.is_array()) {
        for (const Valeur& element : numeros) {
            if (const std::string* s = chaine(element)) {
                candidats.push_back({"", *s});
            } else if (const std::string* numero = chaine(membre(element, "numero"))) {
                candidats.push_back(
                    {lire_texte_annuaire(element, {"libelle", "type", "genre"}).value_or(""),
                     *numero});
            }
        }
    }
    const std::pair<std::string_view, std::string_view> champs_numero[] = {
        {"portable", "Portable"}, {"mobile", "Portable"}, {"fixe", "Fixe"},
        {"telephone", "Téléphone"}, {"numero", ""}};
    for (const auto& [cle, libelle] : champs_numero)
        if (const std::string* s = chaine(membre(valeur, cle)))
            candidats.push_back({std::string(libelle), *s});

    std::vector<NumeroContact> gardes;
    for (auto& candidat : candidats) {
        auto numero = numero_composable(candidat.numero);
        if (!numero) continue;
        // Compares the dialable forms, so two spellings of one number count once. The first seen
        // wins along with its label, even an empty one.
        if (std::ranges::any_of(gardes, [&](const auto& n) { return n.numero == *numero; }))
            continue;
        gardes.push_back({std::move(candidat.libelle), std::move(*numero)});
    }
    // Fills only the labels still empty; any text other than "portable" gives "Fixe".
    if (const std::string* nature = chaine(membre(valeur, "nature"))) {
        for (auto& numero : gardes)
            if (numero.libelle.empty()) numero.libelle = *nature == "portable" ? "Portable" : "Fixe";
    }
    // Cut last, so undialable and repeated numbers do not use up the four places.
    if (gardes.size() > NUMEROS_CONTACT_MAX) gardes.resize(NUMEROS_CONTACT_MAX);
    return gardes;
}

// A contact needs a name and some way to reach it, either a valid target or at least one dialable
// number. `cabinet` is the office name used when the contact gives none itself.
std::optional<ContactAnnuaire> lire_contact(const Valeur& valeur, const std::string& cabinet) {
    auto nom = lire_texte_annuaire(valeur, {"nom", "libelle", "name"});
    if (!nom) return std::nullopt;
    ContactAnnuaire contact;
    contact.nom = std::move(*nom);
    contact.fonction = lire_texte_annuaire(valeur, {"fonction", "role", "titre"});
    contact.numeros = lire_numeros_contact(valeur);
    contact.agences = lire_libelles_annuaire(membre(valeur, "agences"));
    contact.cabinet = lire_texte_annuaire(valeur, {"cabinet"}).value_or(cabinet);
    contact.cible = identifiant(lire_texte_annuaire(valeur, {"cible"}));
    if (!contact.cible && contact.numeros.empty()) return std::nullopt;
    return contact;
}

// Appends without clearing, so calls add up in call order; anything but an array adds nothing.
void ajouter_contacts(const Valeur& liste, const std::string& cabinet,
                      std::vector<ContactAnnuaire>& contacts) {
    if (!liste.is_array()) return;
    for (const Valeur& element : liste)
        if (auto contact = lire_contact(element, cabinet)) contacts.push_back(std::move(*contact));
}

std::optional<PolitiqueEnregistrement> politique(const Valeur& valeur) {
    auto lue = commun::json::lire_valeur<PolitiqueEnregistrement>(valeur);
    if (!lue) return std::nullopt;
    return lue.valeur();
}

// An office without a name is dropped before its contacts are read, so they do not reach the
// shared list either. `annuaire` is the whole document, consulted for the values an office may
// inherit.
std::optional<CabinetAnnuaire> lire_cabinet(const Valeur& valeur, const Valeur& annuaire,
                                            std::vector<ContactAnnuaire>& contacts) {
    auto nom = lire_texte_annuaire(valeur, {"cabinet", "nom"});
    if (!nom) return std::nullopt;
    CabinetAnnuaire cabinet;
    cabinet.cabinet = std::move(*nom);
    cabinet.organisation = identifiant(lire_texte_annuaire(valeur, {"organisation", "organisationId"}));
    if (const Valeur& postes = membre(valeur, "postes"); postes.is_array())
        for (const Valeur& element : postes)
            if (auto poste = lire_poste(element)) cabinet.postes.push_back(std::move(*poste));
    cabinet.nox = lire_cible_assistant(membre(valeur, "nox"));
    // Unlike the recording policy below, an unreadable assistant target also falls back on the
    // directory's.
    if (!cabinet.nox) cabinet.nox = lire_cible_assistant(membre(annuaire, "nox"));
    // An office that names a policy keeps its own reading of it, even an unreadable one.
    cabinet.enregistrement = valeur.contains("enregistrement")
                                 ? politique(valeur["enregistrement"])
                                 : politique(membre(annuaire, "enregistrement"));
    if (const Valeur& membres = membre(valeur, "membres"); membres.is_array()) {
        for (const Valeur& element : membres) {
            // Counts the members kept, so refused entries do not eat into the limit.
            if (cabinet.membres.size() == MEMBRES_MAX) break;
            if (auto lu = lire_membre(element)) cabinet.membres.push_back(std::move(*lu));
        }
    }
    ajouter_contacts(membre(valeur, "contacts"), cabinet.cabinet, contacts);
    return cabinet;
}

std::optional<LigneSortante> lire_ligne(const Valeur& valeur) {
    auto etablissement = lire_texte_annuaire(valeur, {"etablissement"});
    if (!etablissement) return std::nullopt;
    LigneSortante ligne;
    ligne.etablissement = std::move(*etablissement);
    ligne.agence = lire_texte_annuaire(valeur, {"agence"}).value_or("");
    ligne.cabinet = lire_texte_annuaire(valeur, {"cabinet"}).value_or("");
    ligne.numeroPresente = lire_texte_annuaire(valeur, {"numeroPresente"});
    // Without an explicit flag, a line is available exactly when it has a number to present.
    ligne.disponible =
        booleen(membre(valeur, "disponible")).value_or(ligne.numeroPresente.has_value());
    ligne.urgencePresente = lire_texte_annuaire(valeur, {"urgencePresente"});
    ligne.adresseUrgence = lire_texte_annuaire(valeur, {"adresseUrgence"});
    ligne.cabinetPresente = booleen(membre(valeur, "cabinetPresente")).value_or(false);
    return ligne;
}

SortiePoste lire_sortie(const Valeur& valeur) {
    SortiePoste sortie;
    sortie.parDefaut = lire_texte_annuaire(valeur, {"parDefaut"});
    if (const Valeur& lignes = membre(valeur, "lignes"); lignes.is_array())
        for (const Valeur& element : lignes)
            if (auto ligne = lire_ligne(element)) sortie.lignes.push_back(std::move(*ligne));
    sortie.actifs = booleen(membre(valeur, "actifs"));
    const Valeur& simultanes = membre(valeur, "simultanesMax");
    if (simultanes.is_number_unsigned() || simultanes.is_number_integer()) {
        // An unsigned value too large for 64 signed bits turns negative here and fails the range
        // test. 0 and 1001 leave the field untouched, as does a fraction such as 2.5, which is not
        // an integer type.
        const auto n = simultanes.get<std::int64_t>();
        if (n >= 1 && n <= SIMULTANES_MAX) sortie.simultanesMax = static_cast<std::uint32_t>(n);
    }
    return sortie;
}

}  // namespace

// Explicit ASCII ranges keep the result independent of the locale and refuse accented letters. The
// emptiness test is needed because `all_of` is true for an empty text.
bool est_identifiant_annuaire(std::string_view texte) {
    return !texte.empty() && texte.size() <= 128 && std::ranges::all_of(texte, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::string> lire_texte_annuaire(const Valeur& valeur,
                                               std::initializer_list<std::string_view> cles) {
    // The first key holding a string decides, even when cleaning leaves nothing of it: with
    // {"cible": "", "id": "p1"} the answer is none, while {"cible": 5, "id": "p1"} gives "p1".
    for (std::string_view cle : cles)
        if (const std::string* s = chaine(membre(valeur, cle))) return nettoyer_texte(*s);
    return std::nullopt;
}

// An entry may be a plain string or an object carrying its label under one of these keys.
std::optional<std::string> lire_libelle_annuaire(const Valeur& valeur) {
    if (const std::string* s = chaine(valeur)) return nettoyer_texte(*s);
    return lire_texte_annuaire(valeur, {"nom", "agence", "libelle"});
}

std::vector<std::string> lire_libelles_annuaire(const Valeur& valeur) {
    std::vector<std::string> libelles;
    if (!valeur.is_array()) return libelles;
    for (const Valeur& element : valeur) {
        // Tested against the labels kept, so unreadable entries are skipped without counting.
        // Repeated labels are not merged.
        if (libelles.size() == LIBELLES_MAX) break;
        if (auto libelle = lire_libelle_annuaire(element)) libelles.push_back(std::move(*libelle));
    }
    return libelles;
}

std::optional<std::string> lire_stun_configuration(const Valeur& valeur) {
    const std::string* stun = chaine(membre(membre(valeur, "reseau"), "stun"));
    if (!stun) return std::nullopt;
    std::string adresse(texte::rogner(*stun));
    if (!standard::modeles::chiffre::adresse_stun_valide(adresse)) return std::nullopt;
    return adresse;
}

// None only when the document is not an object; an empty object still gives a directory, with
// empty lists.
std::optional<AnnuairePostes> lire_annuaire_postes(const Valeur& valeur) {
    if (!valeur.is_object()) return std::nullopt;
    AnnuairePostes annuaire;
    if (const Valeur& cabinets = membre(valeur, "cabinets"); cabinets.is_array())
        for (const Valeur& element : cabinets)
            if (auto cabinet = lire_cabinet(element, valeur, annuaire.contacts))
                annuaire.cabinets.push_back(std::move(*cabinet));

    // Offices must be read before this point: the first one kept lends its name to the directory's
    // contacts that name no office.
    const std::string premier_cabinet =
        annuaire.cabinets.empty() ? std::string() : annuaire.cabinets.front().cabinet;
    const Valeur& contacts = membre(valeur, "contacts");
    if (contacts.is_object()) {
        // The list may be wrapped in an object. A "contacts" key takes precedence by its mere
        // presence, so "liste" is not tried even if the former is not an array.
        const Valeur& liste = contacts.contains("contacts") ? contacts["contacts"]
                                                          : membre(contacts, "liste");
        ajouter_contacts(liste, premier_cabinet, annuaire.contacts);
    } else {
        ajouter_contacts(contacts, premier_cabinet, annuaire.contacts);
    }
    // Applied to both sources together; as the offices' contacts come first, the directory's own
    // are the first to be cut.
    if (annuaire.contacts.size() > CONTACTS_MAX) annuaire.contacts.resize(CONTACTS_MAX);

    annuaire.sortie = lire_sortie(membre(valeur, "sortie"));
    annuaire.version = lire_texte_annuaire(valeur, {"version"}).value_or("");
    annuaire.avertissements = lire_libelles_annuaire(membre(valeur, "avertissements"));
    annuaire.stun = lire_stun_configuration(valeur);
    annuaire.chiffrement = standard::modeles::chiffre::bloc_chiffrement_depuis_json(valeur);
    return annuaire;
}

}  // namespace quorlin::standard::modeles::annuaire
