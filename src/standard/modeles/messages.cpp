#include "standard/modeles/messages.hpp"

#include "commun/json_direct.hpp"
#include "commun/json_texte.hpp"
#include "commun/texte.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace quorlin::standard::modeles::messages {

namespace json = commun::json;

namespace {

constexpr std::string_view AUTEUR_ILLISIBLE = "Auteur illisible";
constexpr std::string_view AUTEUR_SANS_NOM = "Collègue";
constexpr std::size_t TEXTE_COURT_MAX = 200;

// The size of the message's page form, worked out once and kept with it.
std::size_t octets_page(MessagePoste& message) {
    if (message.octets_page == 0) message.octets_page = json::taille_texte(message);
    return message.octets_page;
}

// A message as read from the switchboard, normalised; false when it has no id or no thread.
bool normaliser(MessagePoste& message, const std::optional<std::string>& organisation) {
    // Nothing is trimmed: an id of one space is an id.
    if (message.id.empty() || message.fil.empty()) return false;
    if (!message.texte || message.illisible) {
        message.illisible = true;
        message.texte.reset();
    }
    if (commun::texte::rogner(message.auteur.libelle).empty())
        message.auteur.libelle = std::string(message.illisible ? AUTEUR_ILLISIBLE : AUTEUR_SANS_NOM);
    message.envoi.reset();
    message.erreur.reset();
    if (!message.organisation && organisation) message.organisation = organisation;
    octets_page(message);
    return true;
}

}  // namespace

std::optional<MessagePoste> lire_message_poste(const Valeur& valeur, const std::optional<std::string>& organisation) {
    auto lu = json::lire_valeur<MessagePoste>(valeur);
    if (!lu || !normaliser(*lu, organisation)) return std::nullopt;
    return std::move(lu).valeur();
}

commun::Resultat<ReponseMessages> lire_reponse_messages(std::string_view corps,
                                                        const std::optional<std::string>& organisation) {
    // Read straight from the text into the records: a reply of 200 messages is not built as a
    // document first, to be walked once and freed. Only whether the reply reads matters to the
    // callers.
    auto lu = json::lire_direct<ReponseMessages>(corps);
    if (!lu) return commun::erreur(lu.erreur().texte());
    auto& messages = lu->messages;
    // The reply names its organisation anywhere among its members: the messages take it once all
    // is read.
    const auto& de = lu->organisation ? lu->organisation : organisation;
    std::size_t gardes = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!normaliser(messages[i], de)) continue;
        if (gardes != i) messages[gardes] = std::move(messages[i]);
        ++gardes;
    }
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(gardes), messages.end());
    return std::move(lu).valeur();
}

bool est_non_lu(const MessagePoste& message) { return message.lu == false && !message.auteur.moi; }

Valeur page_message_poste(const MessagePoste& message) { return json::valeur(message); }

void serialiser_message_poste(const MessagePoste& message, std::string& sortie) { json::ecrire_dans(sortie, message); }

void ecrire_reference_occupant(Valeur& objet, std::string_view nom, const std::optional<OccupantRef>& reference) {
    objet[std::string(nom)] = reference ? json::valeur(*reference) : Valeur(nullptr);
}

std::optional<std::string> extraire_texte_court(const Valeur* valeur) {
    if (valeur == nullptr || !valeur->is_string()) return std::nullopt;
    const auto& texte = valeur->get_ref<const std::string&>();
    if (texte.empty() || texte.size() > TEXTE_COURT_MAX || commun::texte::contient_controle(texte)) return std::nullopt;
    return texte;
}

std::vector<MessagePoste> fusionner_messages(std::vector<MessagePoste>& gardes, std::vector<MessagePoste> recus,
                                             std::vector<MessagePoste>* sortis) {
    const auto sortir = [sortis](MessagePoste& m) {
        if (sortis) sortis->push_back(std::move(m));
    };
    std::vector<MessagePoste> nouveaux;
    // Ids are unique in the kept list; an index keeps a full list's merge linear.
    std::unordered_map<std::string, std::size_t> rangs;
    rangs.reserve(gardes.size() + recus.size());
    for (std::size_t i = 0; i < gardes.size(); ++i) rangs.emplace(gardes[i].id, i);
    for (auto& recu : recus) {
        if (auto trouve = rangs.find(recu.id); trouve != rangs.end()) {
            sortir(gardes[trouve->second]);
            gardes[trouve->second] = std::move(recu);
            continue;
        }
        if (est_non_lu(recu)) nouveaux.push_back(recu);
        rangs.emplace(recu.id, gardes.size());
        gardes.push_back(std::move(recu));
    }
    // Sending times are compared as the switchboard writes them, byte for byte (it writes them all
    // in one form, so their text order is their time order). The ranks are sorted, and each
    // message then moved once, to its place.
    std::vector<std::size_t> ordre(gardes.size());
    std::iota(ordre.begin(), ordre.end(), std::size_t{0});
    std::stable_sort(ordre.begin(), ordre.end(), [&](std::size_t x, std::size_t y) {
        const MessagePoste &a = gardes[x], &b = gardes[y];
        const bool envoi_a = a.envoi.has_value(), envoi_b = b.envoi.has_value();
        if (envoi_a != envoi_b) return envoi_b;
        if (a.envoyeLe != b.envoyeLe) return a.envoyeLe < b.envoyeLe;
        return a.curseur < b.curseur;
    });
    // Only the last MESSAGES_GARDES_MAX, and from the newest back as many as fit in the byte
    // bound, each by the size kept with it.
    const std::size_t premier = ordre.size() - std::min(ordre.size(), MESSAGES_GARDES_MAX);
    std::size_t octets = 0, gardes_depuis = ordre.size();
    while (gardes_depuis > premier) {
        const std::size_t n = octets_page(gardes[ordre[gardes_depuis - 1]]);
        if (octets + n > MESSAGES_GARDES_OCTETS_MAX && gardes_depuis < ordre.size()) break;
        octets += n;
        --gardes_depuis;
    }
    for (std::size_t k = 0; k < gardes_depuis; ++k) sortir(gardes[ordre[k]]);
    if (std::ranges::is_sorted(ordre)) {
        // Already in order, as when the received messages all come after the kept ones.
        gardes.erase(gardes.begin(), gardes.begin() + static_cast<std::ptrdiff_t>(gardes_depuis));
    } else {
        std::vector<MessagePoste> tries;
        tries.reserve(ordre.size() - gardes_depuis);
        for (std::size_t k = gardes_depuis; k < ordre.size(); ++k) tries.push_back(std::move(gardes[ordre[k]]));
        gardes = std::move(tries);
    }
    return nouveaux;
}

}  // namespace quorlin::standard::modeles::messages
