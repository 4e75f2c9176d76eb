/*
 * Judges a received message and gathers the proofs for a report. The verdict joins three sources:
 * the relay's view of the links in the text, the relation with the sender, and the clues drawn
 * from the message itself. Being known decides whether links are active and weighs first on the
 * image, while the link findings feed only the scam clues.
 */
#include "e2e/moderation.hpp"

#include "chiffrement_perso/moderation.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "e2e/transport.hpp"

#include <algorithm>
#include <set>

namespace quorlin::e2e::moderation {
namespace {

namespace pm = perso::moderation;
using commun::json::Valeur;

// Whether some looked-up link is recent or flagged on the relay's reputation list.
pm::Reputation consulter_liens(coffre::coffre::Coffre& coffre, const commun::http::Client& client,
                               std::string_view texte) {
    pm::Reputation trouvee;
    std::vector<std::string> liens = pm::extraire_liens(texte);
    // A text without links costs neither a vault read nor a request.
    if (liens.empty()) return trouvee;
    auto session = transport::lire_session_e2e(coffre);
    if (!session) return trouvee;
    // Each distinct link once: a repeated link finds what it found the first time, and the lists
    // only count as empty or not.
    std::vector<std::string> distincts;
    for (auto& lien : liens)
        if (std::find(distincts.begin(), distincts.end(), lien) == distincts.end()) distincts.push_back(std::move(lien));
    for (const std::string& lien : distincts) {
        const auto formes = pm::lister_formes_lien(lien);
        for (const std::string& forme : formes) {
            // The relay is sent a hash of the form, and its answer is matched here against all the
            // link's forms. Requests run one after another, each with its own delay: two links of
            // three forms each can wait six delays.
            auto reponse = transport::requete_e2e(client, *session, "GET", "/liens/" + pm::hacher_lien(forme) + "/hachages",
                                                  std::nullopt, std::chrono::milliseconds(DELAI_CONSULTATION));
            // A failed lookup adds nothing and the others go on, so a false finding can also mean
            // the relay gave no answer.
            if (!reponse || reponse->statut != 200) continue;
            const auto vue = pm::lire_reputation(reponse->corps, formes);
            trouvee.recente = trouvee.recente || vue.recente;
            trouvee.signalee = trouvee.signalee || vue.signalee;
        }
    }
    // The token is wiped only after the loop, since each request uses the session.
    commun::crypto::effacer(session->jeton);
    return trouvee;
}

// One positive tie is enough, but blocking or reporting overrides them all: a phone contact who is
// blocked counts as unknown.
bool connu(const Relation& r) {
    const bool positif = r.carnetTelephone || r.carnetQuorlin || r.carnetCabinet || r.demandeAcceptee ||
                         r.jAiEcritLePremier || r.collegueDeMonCabinet || r.cabinetDontJeSuisClient ||
                         r.groupeCommunAccepte || r.toujoursAfficherImages;
    return positif && !r.bloque && !r.signale;
}

// The order of the tests is the rule: a known sender's image stays clear, and for an unknown one a
// low reputation blurs even when the blurring setting is off. With that setting off, a sensitive
// image from an unknown sender of normal reputation is clear.
Valeur verdict_image(bool est_connu, const ReglagesModeration& reglages, const Message& m) {
    Valeur image = Valeur::object();
    const auto floutee = [&](std::string_view motif) {
        image.emplace("etat", "floutee");
        image.emplace("motif", motif);
        return image;
    };
    if (est_connu) {
        image.emplace("etat", "nette");
        return image;
    }
    if (m.reputationFaible) return floutee("reputation");
    if (!reglages.flouterImagesInconnus) {
        image.emplace("etat", "nette");
        return image;
    }
    return floutee(m.imageSensible ? "sensible" : "inconnu");
}

}  // namespace

Valeur e2e_moderer(coffre::coffre::Coffre& coffre, const commun::http::Client& client, const Relation& relation,
                   const ReglagesModeration& reglages, const Message& message) {
    const pm::Reputation reputation = consulter_liens(coffre, client, message.texte);
    const bool est_connu = connu(relation);
    const auto indices = pm::relever_indices(message.texte, message.nomAffiche, message.membreVerifieCabinet,
                                             reputation.recente, reputation.signalee);
    Valeur arnaque = Valeur::object();
    arnaque.emplace("arnaqueProbable", pm::arnaque_probable(indices));
    arnaque.emplace("indices", indices);
    Valeur verdict = Valeur::object();
    verdict.emplace("arnaque", std::move(arnaque));
    verdict.emplace("connu", est_connu);
    verdict.emplace("image", verdict_image(est_connu, reglages, message));
    verdict.emplace("liensActifs", est_connu);
    return verdict;
}

// The bound is the padded base64 length of the largest image: a limit of 10 bytes would give (10 +
// 2) / 3 * 4 = 16 characters. Undecodable text also gives false.
bool e2e_image_sensible(std::string_view contenu) {
    // Too long a text is not even decoded.
    if (contenu.size() > (pm::IMAGE_OCTETS_MAX + 2) / 3 * 4) return false;
    auto octets = commun::base64::decoder_base64(contenu);
    return octets && pm::image_sensible(mls::Vue(*octets));
}

commun::Resultat<Valeur> e2e_preuves_signalement(etat::EtatE2e& etat, std::string_view conversation_id,
                                                 const std::vector<std::string>& messages) {
    // A set makes repeated ids harmless, and the proofs come out in history order, not request
    // order. An id that is unknown, from another conversation or without proof is left out
    // silently, so the list may be shorter than the request.
    const std::set<std::string, std::less<>> choisis(messages.begin(), messages.end());
    return etat::executer_sur_espace<Valeur>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<Valeur> {
        Valeur preuves = Valeur::array();
        for (const auto& m : espace.contexte.historique)
            if (m.conversationId == conversation_id && m.preuve && choisis.contains(m.idClient))
                preuves.push_back(etat::serialiser_preuve(m.preuve));
        return preuves;
    });
}

}  // namespace quorlin::e2e::moderation
