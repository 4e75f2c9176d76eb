#include "standard/modeles/messages.hpp"

#include "commun/texte.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace quorlin::standard::modeles::messages {

namespace json = commun::json;

namespace {

constexpr std::string_view AUTEUR_ILLISIBLE = "Auteur illisible";
constexpr std::string_view AUTEUR_SANS_NOM = "Collègue";
constexpr std::size_t TEXTE_COURT_MAX = 200;

}  // namespace

std::optional<MessagePoste> lire_message_poste(const Valeur& valeur, const std::optional<std::string>& organisation) {
    auto lu = json::lire_valeur<MessagePoste>(valeur);
    if (!lu) return std::nullopt;
    MessagePoste message = std::move(lu).valeur();
    // Nothing is trimmed: an id of one space is an id.
    if (message.id.empty() || message.fil.empty()) return std::nullopt;
    if (!message.texte || message.illisible) {
        message.illisible = true;
        message.texte.reset();
    }
    if (commun::texte::rogner(message.auteur.libelle).empty())
        message.auteur.libelle = std::string(message.illisible ? AUTEUR_ILLISIBLE : AUTEUR_SANS_NOM);
    message.envoi.reset();
    message.erreur.reset();
    if (!message.organisation && organisation) message.organisation = organisation;
    return message;
}

commun::Resultat<ReponseMessages> lire_reponse_messages(std::string_view corps) {
    auto lu = json::lire<ReponseMessages>(corps);
    if (!lu) return commun::erreur(lu.erreur().texte());
    return std::move(lu).valeur();
}

bool est_non_lu(const MessagePoste& message) { return message.lu == false && !message.auteur.moi; }

Valeur page_message_poste(const MessagePoste& message) { return json::valeur(message); }

void serialiser_message_poste(const MessagePoste& message, std::string& sortie) {
    sortie += json::ecrire(page_message_poste(message));
}

void ecrire_reference_occupant(Valeur& objet, std::string_view nom, const std::optional<OccupantRef>& reference) {
    objet[std::string(nom)] = reference ? json::valeur(*reference) : Valeur(nullptr);
}

std::optional<std::string> extraire_texte_court(const Valeur* valeur) {
    if (valeur == nullptr || !valeur->is_string()) return std::nullopt;
    const auto& texte = valeur->get_ref<const std::string&>();
    if (texte.empty() || texte.size() > TEXTE_COURT_MAX || commun::texte::contient_controle(texte)) return std::nullopt;
    return texte;
}

std::vector<MessagePoste> fusionner_messages(std::vector<MessagePoste>& gardes, std::vector<MessagePoste> recus) {
    std::vector<MessagePoste> nouveaux;
    // Ids are unique in the kept list; an index keeps a full list's merge linear.
    std::unordered_map<std::string, std::size_t> rangs;
    rangs.reserve(gardes.size() + recus.size());
    for (std::size_t i = 0; i < gardes.size(); ++i) rangs.emplace(gardes[i].id, i);
    for (auto& recu : recus) {
        if (auto trouve = rangs.find(recu.id); trouve != rangs.end()) {
            gardes[trouve->second] = std::move(recu);
            continue;
        }
        if (est_non_lu(recu)) nouveaux.push_back(recu);
        rangs.emplace(recu.id, gardes.size());
        gardes.push_back(std::move(recu));
    }
    // Sending times are compared as the switchboard writes them, byte for byte (it writes them all
    // in one form, so their text order is their time order).
    std::stable_sort(gardes.begin(), gardes.end(), [](const MessagePoste& a, const MessagePoste& b) {
        const bool envoi_a = a.envoi.has_value(), envoi_b = b.envoi.has_value();
        if (envoi_a != envoi_b) return envoi_b;
        if (a.envoyeLe != b.envoyeLe) return a.envoyeLe < b.envoyeLe;
        return a.curseur < b.curseur;
    });
    if (gardes.size() > MESSAGES_GARDES_MAX)
        gardes.erase(gardes.begin(), gardes.begin() + static_cast<std::ptrdiff_t>(gardes.size() - MESSAGES_GARDES_MAX));
    // From the newest back, as many as fit in the byte bound.
    std::size_t octets = 0, gardes_depuis = gardes.size();
    std::string forme;
    while (gardes_depuis > 0) {
        forme.clear();
        serialiser_message_poste(gardes[gardes_depuis - 1], forme);
        if (octets + forme.size() > MESSAGES_GARDES_OCTETS_MAX && gardes_depuis < gardes.size()) break;
        octets += forme.size();
        --gardes_depuis;
    }
    gardes.erase(gardes.begin(), gardes.begin() + static_cast<std::ptrdiff_t>(gardes_depuis));
    return nouveaux;
}

}  // namespace quorlin::standard::modeles::messages
