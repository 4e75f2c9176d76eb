/*
 * Turns the service's reply for one client card into the JSON object the page expects. Lists and
 * the client go through tables that give each key a kind, and one record reader applies those
 * tables to both the object and the array form of a record. The card's own members are read one by
 * one, and a badly typed one refuses the whole card, while an unreadable list entry is merely left
 * out. Fetching does not touch the links: confining them to the service's origin is a separate
 * pass over the finished card.
 */
#include "velmorand/fiche.hpp"

#include "coeur/noms.hpp"
#include "velmorand/identification.hpp"

#include <array>
#include <initializer_list>
#include <span>

namespace quorlin::velmorand::fiche {
namespace {

namespace json = commun::json;

// The kinds differ in what they accept. An absent Texte becomes "", but a null one refuses the
// record. TexteOptionnel takes null and absence alike. An absent Booleen is false, and a null one
// refuses the record.
enum class Genre { Texte, TexteOptionnel, Booleen };

// A table's order is part of the format: the array form has no keys, so entry i of the table reads
// element i. Moving a line changes how arrays are read.
struct Champ {
    std::string_view cle;
    Genre genre;
    bool omis_si_absent = false;  // written only when present
    std::string_view alias = {};  // another key read as this member ("objet" for "resume")
};

// One record of a card in its page form, or none when it is unreadable.
std::optional<Valeur> lire_record(const Valeur& v, std::span<const Champ> champs) {
    if (!v.is_object() && !v.is_array()) return std::nullopt;
    // A shorter array is fine, its missing tail counting as absent members, but extra elements
    // have no key to go under.
    if (v.is_array() && v.size() > champs.size()) return std::nullopt;
    Valeur sortie = Valeur::object();
    for (std::size_t i = 0; i < champs.size(); ++i) {
        const auto& c = champs[i];
        const Valeur* lu = nullptr;
        if (v.is_array()) {
            if (i < v.size()) lu = &v[i];
        } else {
            const auto it = v.find(std::string(c.cle));
            if (it != v.end()) lu = &*it;
            // The alias exists only in the object form. Both keys together refuse the record, even
            // with equal values, since neither has priority.
            if (!c.alias.empty()) {
                const auto autre = v.find(std::string(c.alias));
                if (autre != v.end()) {
                    if (lu != nullptr) return std::nullopt;  // the same member given twice
                    lu = &*autre;
                }
            }
        }
        const std::string cle(c.cle);
        switch (c.genre) {
            case Genre::Texte:
                if (lu == nullptr) sortie[cle] = "";
                else if (lu->is_string()) sortie[cle] = *lu;
                else return std::nullopt;
                break;
            case Genre::TexteOptionnel:
                if (lu != nullptr && !lu->is_string() && !lu->is_null()) return std::nullopt;
                // A null and an absent member end alike: the key is written as null, or left out
                // when omis_si_absent is set.
                if (lu != nullptr && lu->is_string()) sortie[cle] = *lu;
                else if (!c.omis_si_absent) sortie[cle] = nullptr;
                break;
            case Genre::Booleen:
                if (lu != nullptr && !lu->is_boolean()) return std::nullopt;
                sortie[cle] = lu != nullptr && lu->get<bool>();
                break;
        }
    }
    return sortie;
}

// The limit counts kept entries, not entries looked at. With 15 entries of which the first 2 are
// unreadable, entries 3 to 14 are kept and the last is not looked at.
Valeur liste_bornee(const Valeur* v, std::span<const Champ> champs) {
    Valeur sortie = Valeur::array();
    if (v == nullptr || !v->is_array()) return sortie;
    for (const auto& e : *v) {
        if (sortie.size() >= 12) break;
        if (auto lu = lire_record(e, champs)) sortie.push_back(std::move(*lu));
    }
    return sortie;
}

constexpr std::array FOYER{Champ{"nom", Genre::Texte}, Champ{"lien", Genre::Texte},
                           Champ{"url", Genre::TexteOptionnel, true}};
// An entry sent as {"objet": "Devis"} comes out with "resume": "Devis", and with empty "date" and
// "canal".
constexpr std::array ECHANGE{Champ{"date", Genre::Texte}, Champ{"canal", Genre::Texte},
                             Champ{"resume", Genre::Texte, false, "objet"}};
constexpr std::array TACHE{Champ{"titre", Genre::Texte}, Champ{"echeance", Genre::TexteOptionnel}};
constexpr std::array SINISTRE{Champ{"nature", Genre::Texte}, Champ{"date", Genre::TexteOptionnel},
                              Champ{"statut", Genre::Texte}, Champ{"numero", Genre::TexteOptionnel}};
constexpr std::array DOSSIER{Champ{"produit", Genre::Texte}, Champ{"statut", Genre::Texte},
                             Champ{"date", Genre::TexteOptionnel}, Champ{"numero", Genre::TexteOptionnel}};
constexpr std::array PERSONNE{Champ{"personneId", Genre::Texte}, Champ{"prenom", Genre::TexteOptionnel},
                              Champ{"nom", Genre::TexteOptionnel}, Champ{"titulaire", Genre::Booleen},
                              Champ{"raisonSociale", Genre::TexteOptionnel}};
constexpr std::array CLIENT{Champ{"id", Genre::Texte}, Champ{"nom", Genre::TexteOptionnel},
                            Champ{"depuis", Genre::TexteOptionnel, true}};

// The card's own members, in the order of the array form.
constexpr std::array<std::string_view, 14> ORDRE{"disponible", "nom",    "url",      "foyer",        "contrats",
                                                 "echanges",   "taches", "urlNouvelleTache", "urlNouveauRdv",
                                                 "urlEcrire",  "client", "sinistres", "dossiers", "fiches"};
// These keys are also read as optional texts by lire_fiche_client, so each is present, as a string
// or null, when the links are rewritten.
constexpr std::array<std::string_view, 4> LIENS{"url", "urlNouvelleTache", "urlNouveauRdv", "urlEcrire"};

}  // namespace

std::optional<Valeur> lire_fiche_client(std::string_view texte) {
    auto analyse = json::analyser(texte);
    if (!analyse) return std::nullopt;
    const Valeur& v = *analyse;
    if (!v.is_object() && !v.is_array()) return std::nullopt;
    if (v.is_array() && v.size() > ORDRE.size()) return std::nullopt;
    // The pointer points into the parsed reply, so it may be used only while that value lives.
    // Null means absent, which differs from a pointer to a JSON null.
    const auto membre = [&](std::string_view cle) -> const Valeur* {
        if (v.is_object()) {
            const auto it = v.find(std::string(cle));
            return it == v.end() ? nullptr : &*it;
        }
        for (std::size_t i = 0; i < ORDRE.size() && i < v.size(); ++i)
            if (ORDRE[i] == cle) return &v[i];
        return nullptr;
    };
    Valeur fiche = Valeur::object();
    const auto* disponible = membre("disponible");
    if (disponible != nullptr && !disponible->is_boolean()) return std::nullopt;
    fiche["disponible"] = disponible != nullptr && disponible->get<bool>();
    // Writes the key even when the member is absent, so the page finds null rather than a missing
    // key. False means a wrong type, and the caller must then refuse the card.
    const auto texte_optionnel = [&](std::string_view cle) -> bool {
        const auto* t = membre(cle);
        if (t != nullptr && !t->is_string() && !t->is_null()) return false;
        fiche[std::string(cle)] = t != nullptr ? *t : Valeur(nullptr);
        return true;
    };
    if (!texte_optionnel("nom") || !texte_optionnel("url")) return std::nullopt;
    // Lists cannot refuse the card: a missing or mistyped list becomes an empty one.
    fiche["foyer"] = liste_bornee(membre("foyer"), FOYER);
    fiche["contrats"] = identification::lire_contrats(membre("contrats"));
    fiche["echanges"] = liste_bornee(membre("echanges"), ECHANGE);
    fiche["taches"] = liste_bornee(membre("taches"), TACHE);
    for (const auto* cle : {"urlNouvelleTache", "urlNouveauRdv", "urlEcrire"})
        if (!texte_optionnel(cle)) return std::nullopt;
    if (const auto* c = membre("client")) {
        auto client = lire_record(*c, CLIENT);
        // The client counts only with a non-empty id. Otherwise the "client" key stays out of the
        // card, and an unreadable client does not refuse the rest. The at("id") lookup holds
        // because a Texte member is written in each record.
        if (client && !client->at("id").get_ref<const std::string&>().empty()) fiche["client"] = std::move(*client);
    }
    fiche["sinistres"] = liste_bornee(membre("sinistres"), SINISTRE);
    fiche["dossiers"] = liste_bornee(membre("dossiers"), DOSSIER);
    fiche["fiches"] = liste_bornee(membre("fiches"), PERSONNE);
    return fiche;
}

// The dereference relies on no member being mandatory: if one were made so, "{}" would give no
// card here.
Valeur fiche_vide() { return *lire_fiche_client("{}"); }

void securiser_liens_fiche(std::string_view origine, Valeur& fiche) {
    for (const auto cle : LIENS) {
        auto& lien = fiche[std::string(cle)];
        if (lien.is_string()) lien = coeur::noms::adresse_sur_origine(origine, lien.get_ref<const std::string&>());
    }
    // Household entries carry "url" only when the service sent one, so it is looked up with find,
    // which adds no key to the others.
    for (auto& membre : fiche["foyer"])
        if (const auto it = membre.find("url"); it != membre.end() && it->is_string())
            *it = coeur::noms::adresse_sur_origine(origine, it->get_ref<const std::string&>());
    // Testing contains first keeps the subscript from creating an empty client. A card name that
    // is "" stays as it is, because only null gives way to the client's name.
    if (fiche["nom"].is_null() && fiche.contains("client") && fiche["client"]["nom"].is_string())
        fiche["nom"] = fiche["client"]["nom"];
}

// Errors come from the exchange itself or from a body that is no readable card, the latter
// reported with the reply's status. The links are returned as sent, so securiser_liens_fiche still
// has to run before the page uses them.
commun::Resultat<Valeur, api::ErreurVelmorand> demander_fiche(const api::AccesVelmorand& acces, std::string_view chemin) {
    auto reponse = api::envoyer_et_verifier(acces, "GET", chemin, {});
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    auto fiche = lire_fiche_client(api::texte_du_corps(reponse->corps));
    if (!fiche) return commun::erreur(api::reponse_illisible(reponse->statut));
    return std::move(*fiche);
}

bool identifiant_client_valide(std::string_view id) {
    if (id.size() < 8 || id.size() > 40) return false;
    // Explicit ASCII ranges keep the test independent of the locale: both bytes of a UTF-8 "é"
    // fall outside them.
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace quorlin::velmorand::fiche
