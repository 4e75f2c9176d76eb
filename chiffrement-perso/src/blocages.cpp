// Why a conversation is blocked, noted once when the block is met, and told to the page once,
// whichever step met it.

#include "appareil_outils.hpp"
#include "chiffrement_perso/appareil.hpp"

namespace quorlin::perso::appareil {

namespace {

// The conversation id is joined to this prefix to form the storage key, so a conversation has a
// single note and a later noter_blocage writes under the same key.
constexpr std::string_view PREFIXE_BLOCAGE = "perso/blocage/";

mls::Octets cle_blocage(std::string_view conversation_id) {
    return outils::cle_stockage(PREFIXE_BLOCAGE, conversation_id);
}

// The refusal of case `cas` (its index in ErreurPerso) carrying `texte` when the case carries one.
template <std::size_t I = 0>
std::optional<erreurs::ErreurPerso> refus_du_cas(std::size_t cas, const std::string& texte) {
    // Ends the recursion when the index matches no case. With N cases, a stored index of N or more
    // walks past the last one and gives nullopt instead of a wrong refusal.
    if constexpr (I == std::variant_size_v<erreurs::ErreurPerso>) {
        return std::nullopt;
    } else {
        if (cas != I) return refus_du_cas<I + 1>(cas, texte);
        using Cas = std::variant_alternative_t<I, erreurs::ErreurPerso>;
        // A case that can be built from a string gets the stored text; for the others the text is
        // dropped and the case is default-built.
        if constexpr (requires(const std::string& t) { Cas{t}; })
            return erreurs::ErreurPerso(std::in_place_index<I>, Cas{texte});
        else
            return erreurs::ErreurPerso(std::in_place_index<I>);
    }
}

}  // namespace

namespace outils {

void noter_blocage(ContexteAppareil& contexte, std::string_view conversation_id, const erreurs::ErreurPerso& raison) {
    // What is stored is the position of the case in the variant, so reordering ErreurPerso or
    // inserting a case before others changes the meaning of notes already written.
    Json note = {{"cas", raison.index()}};
    std::visit(
        [&](const auto& cas) {
            if constexpr (requires { cas.texte; }) note["texte"] = cas.texte;
        },
        raison);
    contexte.client.stockage->ecrire(cle_blocage(conversation_id), mls::octets::vue(note.dump()));
}

void oublier_blocage(ContexteAppareil& contexte, std::string_view conversation_id) {
    contexte.client.stockage->effacer(cle_blocage(conversation_id));
}

}  // namespace outils

std::optional<erreurs::ErreurPerso> raison_blocage(const ContexteAppareil& contexte,
                                                   std::string_view conversation_id) {
    auto info = contexte.client.groupes.find(std::string(conversation_id));
    // The flag on the group decides, not the note: a note left behind for a group that is no
    // longer blocked is ignored.
    if (info == contexte.client.groupes.end() || !info->second.bloque) return std::nullopt;
    auto valeur = contexte.client.stockage->lire(cle_blocage(conversation_id));
    if (!valeur) return std::nullopt;
    // With exceptions turned off, unreadable text gives a discarded value, which fails the
    // is_object test below. A negative index fails too, because it does not parse as unsigned.
    const Json note = Json::parse(valeur->begin(), valeur->end(), nullptr, false);
    if (!note.is_object() || !note.contains("cas") || !note["cas"].is_number_unsigned()) return std::nullopt;
    return refus_du_cas(note["cas"].get<std::size_t>(), outils::texte(note, "texte"));
}

ErreurService expliquer_blocage(const ContexteAppareil& contexte, std::string_view conversation_id,
                                ErreurService echec) {
    const auto* perso = std::get_if<erreurs::Perso>(&echec);
    // Only MembreNonVerifie is replaced, the general refusal charger_groupe gives for a blocked
    // group. Other failures, and blocks without a readable note, come back unchanged.
    if (perso == nullptr || !std::holds_alternative<erreurs::MembreNonVerifie>(perso->erreur)) return echec;
    if (auto raison = raison_blocage(contexte, conversation_id)) return erreurs::Perso{std::move(*raison)};
    return echec;
}

void garder_blocages(ContexteAppareil& contexte, const Evenements& evenements) {
    for (const auto& e : evenements)
        if (const auto* bloquee = std::get_if<evenement::Bloquee>(&e)) contexte.blocages_a_signaler.push_back(*bloquee);
}

void signaler_blocages(ContexteAppareil& contexte, Evenements& evenements) {
    for (auto& bloquee : contexte.blocages_a_signaler) evenements.emplace_back(std::move(bloquee));
    // The loop leaves moved-from entries in the list; clearing it is what keeps a second call from
    // reporting them again.
    contexte.blocages_a_signaler.clear();
}

}  // namespace quorlin::perso::appareil
