/*
 * Builds the address and account line of the switchboard for the SIP engine, hands the account
 * over and turns the engine's reply into the status the page shows. The registration reads its
 * settings under the main lock, releases it while it waits for the engine, then takes it again to
 * write the outcome. Over TLS it first compares the trust the engine was started with to the one
 * now expected. The re-registration task chains removal, registration and publication, and
 * restarts an engine that stayed silent.
 */
#include "coeur/inscription.hpp"

#include "coeur/chiffrement.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/superviseur.hpp"
#include "commun/texte.hpp"
#include "moteur/commandes.hpp"

#include <chrono>

namespace quorlin::coeur::inscription {
namespace {

using namespace std::chrono_literals;
using moteur::configuration::TransportStandard;

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty one is found at every position and
// the loop would not end.
void remplacer_tout(std::string& texte, std::string_view motif, std::string_view par) {
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + par.size()))
        texte.replace(p, motif.size(), par);
}

TransportStandard mode(std::uint8_t transport) {
    switch (transport) {
        case 1: return TransportStandard::Udp;
        case 2: return TransportStandard::Tls;
        default: return TransportStandard::Tcp;
    }
}

}  // namespace

std::string_view texte_transport(std::uint8_t transport) {
    switch (transport) {
        case 0: return "tcp";
        case 2: return "tls";
        default: return "udp";
    }
}

// Works on a copy, so members not set here, such as `chiffre`, carry over from the given status.
coeur::StatutStandard preparer_statut_demarrage(const coeur::StatutStandard& statut, std::string identite) {
    auto prepare = statut;
    prepare.etat = coeur::EtatInscription::Demarrage;
    prepare.identite = std::move(identite);
    prepare.detail.reset();
    prepare.configure = true;
    return prepare;
}

std::string adresse_standard(const CompteStandard& compte, std::uint8_t transport) {
    const auto converti = moteur::configuration::convertir_compte_standard(compte, mode(transport));
    // An empty transport after the conversion is written out as "udp", so the address names a
    // transport in all cases.
    const std::string_view texte = converti.transport.empty() ? "udp" : std::string_view(converti.transport);
    return "sip:" + converti.utilisateur + "@" + converti.domaine + ";transport=" + std::string(texte);
}

void noter_adresse_standard(coeur::EtatCoeur& etat, const CompteStandard& compte, std::uint8_t transport) {
    etat.transport_standard = transport;
    etat.adresse_standard = adresse_standard(compte, transport);
    // machine.cpp compares the account of an incoming event with this address to tell a
    // switchboard call from a personal one, so it must be noted before such events are handled.
    etat.aor_standard = etat.adresse_standard;
    etat.standard.chiffre = transport == 2;
}

std::string ligne_compte_standard(const CompteStandard& compte, std::uint8_t transport,
                                  const std::optional<std::string>& stun) {
    const auto converti = moteur::configuration::convertir_compte_standard(compte, mode(transport));
    auto ligne = moteur::configuration::composer_ligne_compte(converti, 30);
    // Both replacements look for the exact text that composer_ligne_compte writes. If its wording
    // changes, they match nothing and the line keeps its usual message-waiting and codec settings
    // without an error.
    remplacer_tout(ligne, ";mwi=yes", ";mwi=no");
    remplacer_tout(ligne, "audio_codecs=opus/48000/1,PCMA,PCMU", "audio_codecs=PCMU,PCMA");
    // A server that fails the check is left out and the account is still registered, without STUN.
    if (stun && standard::modeles::chiffre::adresse_stun_valide(*stun)) ligne += ";medianat=stun;stunserver=" + *stun;
    if (converti.transport == "tls") ligne += ";mediaenc=srtp-mand";
    return ligne;
}

std::optional<moteur::configuration::ChoixConfiance> confiance_attendue(
    std::span<const standard::modeles::chiffre::BlocChiffrement> blocs, const std::optional<CompteStandard>& standard,
    const std::optional<coffre::comptes::CompteSip>& personnel) {
    if (!standard) return std::nullopt;
    std::optional<standard::modeles::chiffre::BlocChiffrement> bloc;
    // The block is looked up by the account's server. Without a match `bloc` stays empty and the
    // choice is made from that.
    if (const auto* trouve = standard::modeles::chiffre::trouver_bloc_chiffrement(blocs, standard->serveur)) bloc = *trouve;
    // One trust choice serves the whole engine, so a personal account over TLS has its say here
    // too.
    const bool avec_racines = personnel && personnel->transport == "tls";
    return moteur::configuration::choisir_confiance_moteur(bloc, avec_racines, [](const standard::modeles::chiffre::BlocChiffrement& b) {
        return standard::modeles::chiffre::verifier_certificat(b);
    });
}

// No result means the wait ran out, and a success is an answer. Among the errors, only the two
// texts for a stopped or disconnected engine count as silence; another error is the engine's own
// refusal.
bool sans_reponse(const std::optional<moteur::connexion::ResultatMoteur>& resultat) {
    if (!resultat) return true;
    if (*resultat) return false;
    const std::string& texte = resultat->erreur();
    return texte == moteur::connexion::MOTEUR_ARRETE || texte == moteur::connexion::MOTEUR_DECONNECTE;
}

bool inscrire_compte_standard(const std::shared_ptr<moteur::pilote::PiloteMoteur>& moteur,
                              const std::shared_ptr<coeur::Coeur>& coeur, const CompteStandard& compte,
                              std::chrono::milliseconds attente) {
    std::uint8_t transport = 0;
    std::optional<std::string> stun;
    {
        std::lock_guard verrou(coeur->verrou);
        transport = coeur->etat.transport_standard;
        if (const auto& annuaire = coeur->etat.lien.annuaire) stun = annuaire->stun;
    }

    if (transport == 2) {
        // The engine was started trusting one certificate; registering over TLS with a block that
        // now says another would fail, or trust what the switchboard no longer vouches for.
        const auto standard = coffre::comptes::lire_compte_standard(*coeur->coffre);
        const auto personnel = coffre::comptes::lire_compte_sip(*coeur->coffre);
        bool identique = false;
        {
            std::lock_guard verrou(coeur->verrou);
            const auto attendue = confiance_attendue(coeur->etat.blocs_chiffrement, standard, personnel);
            const auto& actuelle = coeur->etat.confiance_moteur;
            // An engine whose trust was not decided compares as having none, so it matches only if
            // nothing is expected either.
            identique = attendue == (actuelle.decidee ? actuelle.choix : std::nullopt);
        }
        if (!identique) {
            chiffrement::redemarrer_moteur_chiffrement(coeur);
            // True although nothing was registered here: the restart is already asked for, and
            // false would make the re-registration task ask for a second one.
            return true;
        }
    }

    auto reponse = moteur->envoyer_commande(
        moteur::commandes::AjouterCompte{ligne_compte_standard(compte, transport, stun)});
    const auto resultat = reponse.attendre_pour(attente);

    std::lock_guard verrou(coeur->verrou);
    auto& standard = coeur->etat.standard;
    if (sans_reponse(resultat)) {
        standard.etat = coeur::EtatInscription::MoteurAbsent;
        standard.detail = std::string(MOTEUR_SANS_REPONSE);
        return false;
    }
    // Reading the result is valid only because sans_reponse has already ruled out the empty case.
    if (!*resultat) {
        standard.etat = coeur::EtatInscription::Echec;
        standard.detail = "Le moteur SIP a refusé le compte du standard (vérifiez le serveur et l'identifiant).";
    } else if (standard.etat != coeur::EtatInscription::Inscrit) {
        // An account already shown as registered stays so; its registration may have been noted
        // while this function waited for the reply.
        standard.etat = coeur::EtatInscription::Inscription;
    }
    return true;
}

std::optional<std::string> peripherique_present(const std::optional<std::string>& choix,
                                                std::span<const coeur::PeripheriqueAudio> liste) {
    if (!choix) return std::nullopt;
    const auto texte = texte_optionnel(*choix);
    if (!texte) return std::nullopt;
    // An empty list tells nothing about which devices exist, so the choice is kept rather than
    // dropped.
    if (liste.empty()) return texte;
    for (const auto& peripherique : liste)
        if (peripherique.id == *texte) return texte;
    return std::nullopt;
}

std::optional<std::string> texte_optionnel(std::string_view texte) {
    const auto rogne = commun::texte::rogner(texte);
    if (rogne.empty()) return std::nullopt;
    return std::string(rogne);
}

void tache_reinscription_standard(const std::shared_ptr<coeur::Coeur>& coeur,
                                  const std::shared_ptr<moteur::pilote::PiloteMoteur>& moteur,
                                  const std::optional<std::string>& adresse, const CompteStandard& compte) {
    // The old account goes first, and the reply is ignored because the new registration must be
    // tried in either case.
    if (adresse) (void)moteur->envoyer_commande(moteur::commandes::RetirerCompte{*adresse}).attendre_pour(ATTENTE_REPONSE_MOTEUR);
    const bool repondu = inscrire_compte_standard(moteur, coeur, compte);
    // Published before any restart, so that the page shows the silent engine's status meanwhile.
    etat_interface::publier_etat(*coeur);
    if (repondu) return;
    {
        std::lock_guard verrou(coeur->verrou);
        // The engine may have been replaced during the waits. The silence then concerns the old
        // one, and restarting would stop a successor that did nothing wrong.
        if (!coeur->etat.moteur || *coeur->etat.moteur != moteur) return;
    }
    superviseur::redemarrer_moteur(coeur);
}

}  // namespace quorlin::coeur::inscription
