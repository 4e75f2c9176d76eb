/*
 * Signs the page in and out, and decides when a change of account wipes the local data.
 * retenir_session_verifiee parks the token and account of the service's reply in the core;
 * v2_session then looks for that record when the page presents its token. With a match, the
 * account in the record becomes the owner, after effacer_donnees_compte has run if a lock code
 * protected another owner's data. Without one, the session is stored and the owner is left as it
 * was. Sign-ins and sign-outs are serialized by verrou_sessions, while the parked record has its
 * own lock.
 */
#include "securite/session_v2.hpp"

#include "coeur/construction.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/noms.hpp"
#include "coeur/poste.hpp"
#include "coeur/superviseur.hpp"
#include "commun/crypto.hpp"
#include "moteur/configuration.hpp"
#include "securite/code_app.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace quorlin::securite::session_v2 {
namespace {

namespace entrees = coffre::coffre::entrees;
using coeur::coeur::EtatInscription;
using coeur::coeur::SessionVerifiee;
namespace crypto = commun::crypto;
namespace json = commun::json;

// Two sign-ins at once would interleave their reads and writes of the owner and the session:
// the second could keep an owner the first has just replaced, or skip the wipe it needed.
std::mutex verrou_sessions;

bool caractere_jeton(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// An unreadable clock reads as 0, which is earlier than a record stamped with a real time, so
// prendre_session_verifiee then refuses that record.
std::uint64_t maintenant(Coeur& coeur) { return coeur.horloge->instant_ms().value_or(0); }

// Whether the page's token is the one the service verified a short while ago; the record is
// taken when it is.
std::optional<SessionVerifiee> prendre_session_verifiee(Coeur& coeur, std::string_view jeton) {
    const std::uint64_t t = maintenant(coeur);
    std::lock_guard garde(coeur.session_verifiee.verrou);
    auto& slot = coeur.session_verifiee.valeur;
    // Testing t < recu first keeps the unsigned subtraction from wrapping. A record received at
    // 1,000,000 is accepted up to 1,600,000 and refused from 1,600,001.
    if (!slot || t < slot->recu || t - slot->recu > DUREE_VERIFICATION_MS) return std::nullopt;
    if (!crypto::egaux_temps_constant(slot->jeton.vue(), crypto::octets_de(jeton))) return std::nullopt;
    // Emptying the slot makes the record serve once. A token that does not match leaves it in
    // place for the right one.
    return std::exchange(slot, std::nullopt);
}

commun::Resultat<void> ecrire_session(Coeur& coeur, std::string_view jeton, const std::optional<std::string>& compte) {
    std::string texte = json::ecrire(SessionRangee{std::string(jeton), compte});
    auto ecrit = coeur.coffre->ecrire(entrees::SESSION_MOBILE, texte);
    crypto::effacer(texte);
    return ecrit;
}

void retirer_dossier(const std::filesystem::path& chemin) {
    std::error_code ignore;
    std::filesystem::remove_all(chemin, ignore);
}

}  // namespace

bool est_jeton_valide(std::string_view jeton) {
    return jeton.size() >= 20 && jeton.size() <= 512 && std::all_of(jeton.begin(), jeton.end(), caractere_jeton);
}

// The raw vault text is wiped whether or not it parses. The returned token is the caller's copy to
// wipe, as lire_etat_session_mobile does.
std::optional<SessionRangee> lire_session_mobile(coffre::coffre::Coffre& coffre) {
    auto lu = coffre.lire(entrees::SESSION_MOBILE);
    if (!lu || !*lu) return std::nullopt;
    auto session = json::lire<SessionRangee>(**lu);
    crypto::effacer(**lu);
    if (!session) return std::nullopt;
    return std::move(session).valeur();
}

EtatSession lire_etat_session_mobile(coffre::coffre::Coffre& coffre) {
    auto session = lire_session_mobile(coffre);
    if (!session) return {};
    crypto::effacer(session->jeton);
    return {true, std::move(session->compteId)};
}

// Both copies made here are wiped: the text, and the token inside the parsed tree, through a
// reference to the tree's own string. A malformed token is wiped too but not kept, so an earlier
// record survives. An empty "compte" counts as none.
void retenir_session_verifiee(Coeur& coeur, std::string_view corps) {
    std::string copie(corps);
    auto valeur = json::analyser(copie);
    crypto::effacer(copie);
    if (!valeur || !valeur->is_object()) return;
    auto& objet = *valeur;
    const auto jeton = objet.find("jeton");
    if (jeton == objet.end() || !jeton->is_string()) return;
    auto& texte = jeton->get_ref<std::string&>();
    std::optional<std::string> compte;
    if (const auto c = objet.find("compte"); c != objet.end() && c->is_string() && !c->get_ref<const std::string&>().empty())
        compte = c->get<std::string>();
    if (est_jeton_valide(texte)) {
        SessionVerifiee verifiee{crypto::OctetsSecrets(crypto::octets_de(texte)), std::move(compte), maintenant(coeur)};
        std::lock_guard garde(coeur.session_verifiee.verrou);
        // The replaced record's token is wiped by its own buffer.
        coeur.session_verifiee.valeur = std::move(verifiee);
    }
    crypto::effacer(texte);
}

commun::Resultat<EtatSession> v2_session(Coeur& coeur, std::optional<std::string_view> jeton,
                                         std::optional<std::string_view> compte) {
    if (jeton && !est_jeton_valide(*jeton)) return commun::erreur(std::string(SESSION_ILLISIBLE));
    std::lock_guard une_a_la_fois(verrou_sessions);
    if (!jeton) {
        // Signing out erases the session entry but not the owner, so a later verified sign-in can
        // still tell whether the account changed.
        if (auto efface = coeur.coffre->effacer(entrees::SESSION_MOBILE); !efface)
            return commun::erreur(std::move(efface).erreur());
        return lire_etat_session_mobile(*coeur.coffre);
    }
    const std::optional<std::string> compte_page = compte ? std::optional<std::string>(*compte) : std::nullopt;

    // The record is consumed here. If a later step fails, presenting the same token again takes
    // the unverified path until the service verifies it anew.
    auto verifiee = prendre_session_verifiee(coeur, *jeton);
    auto titulaire = coeur.coffre->lire(entrees::COMPTE_TITULAIRE);
    if (!titulaire) return commun::erreur(std::move(titulaire).erreur());

    if (!verifiee) {
        // The page's own word: stored, but it never names the owner.
        std::optional<std::string> id = compte_page;
        // With no owner entry, a later verified sign-in takes the stored session's account as the
        // previous owner. On a protected device the page's account is therefore left out;
        // otherwise it could pass for the owner and make that sign-in skip the wipe.
        if (!*titulaire) {
            auto protege = code_app::tester_code_app_ou_essais(coeur);
            if (!protege) return commun::erreur(std::move(protege).erreur());
            if (*protege) id.reset();
        }
        if (auto ecrit = ecrire_session(coeur, *jeton, id); !ecrit) return commun::erreur(std::move(ecrit).erreur());
        return lire_etat_session_mobile(*coeur.coffre);
    }

    const std::optional<std::string>& nouveau = verifiee->compte;
    std::optional<std::string> precedent = *titulaire;
    if (!precedent) precedent = lire_etat_session_mobile(*coeur.coffre).compteId;
    // An account missing on either side counts as a change: with no previous owner, or a reply
    // that named no account, a protected device is wiped.
    const bool meme = precedent && nouveau && *precedent == *nouveau;
    if (!meme) {
        // Only data a lock code protected are wiped: a device without one was open to anyone
        // anyway, and wiping it would lose the accounts, pairings and history for nothing.
        auto protege = code_app::tester_code_app_ou_essais(coeur);
        if (!protege) return commun::erreur(std::move(protege).erreur());
        if (*protege) {
            // The wipe must come before the writes below, because it erases both the session and
            // the owner entries.
            if (auto efface = effacer_donnees_compte(coeur); !efface) return commun::erreur(std::move(efface).erreur());
        }
    }
    if (auto ecrit = ecrire_session(coeur, *jeton, nouveau); !ecrit) return commun::erreur(std::move(ecrit).erreur());
    auto proprietaire = nouveau ? coeur.coffre->ecrire(entrees::COMPTE_TITULAIRE, *nouveau)
                                : coeur.coffre->effacer(entrees::COMPTE_TITULAIRE);
    if (!proprietaire) return commun::erreur(std::move(proprietaire).erreur());
    // Reached after a verified sign-in, whether or not the owner changed. It follows the
    // protection test above, which has to see the code still in place.
    if (auto retire = code_app::retirer_code_app(coeur); !retire) return commun::erreur(std::move(retire).erreur());
    return lire_etat_session_mobile(*coeur.coffre);
}

commun::Resultat<void> effacer_donnees_compte(Coeur& coeur) {
    if (auto crochets = executer_effacements(coeur); !crochets) return crochets;
    // The owner entry comes last, so a failure on an earlier one leaves the previous owner on
    // record and the next verified sign-in can still notice the change.
    for (std::string_view entree :
         {entrees::VELMORAND_POSTE, entrees::COMPTE_SIP, entrees::COMPTE_STANDARD, entrees::VELMORAND_IDENTIFICATION,
          entrees::OCCUPANT_POSTE, entrees::TURN_MOT_DE_PASSE, entrees::SESSION_MOBILE, entrees::CLE_E2E,
          entrees::SESSION_E2E, entrees::CLE_APPAREIL_V1, entrees::COMPTE_TITULAIRE}) {
        if (auto efface = coeur.coffre->effacer(entree); !efface) return efface;
    }
    const auto& dossier = coeur.demarrage.dossier;
    retirer_dossier(dossier / "e2e");

    coeur::superviseur::MoteurRetire retire;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        // The engine is taken out of the state under the lock but stopped after its release, so
        // the stop does not run with coeur.verrou held.
        retire = coeur::superviseur::retirer_moteur(etat);
        etat.compte_sip_configure = false;
        etat.compte_sip_identite.reset();
        etat.compte_sip_serveur.reset();
        etat.domaine_sip.reset();
        etat.inscription_etat = EtatInscription::NonConfigure;
        etat.inscription_detail.reset();
        etat.inscription_identite.reset();
        etat.standard = {};
        etat.adresse_standard.reset();
        etat.aor_standard.reset();
    }
    coeur::superviseur::arreter_moteur_retire(coeur.shared_from_this(), std::move(retire), std::nullopt);
    {
        std::lock_guard verrou(coeur.cle_identification.verrou);
        // The bytes are overwritten before the reset, which would free them without clearing them.
        if (coeur.cle_identification.valeur) crypto::effacer(*coeur.cle_identification.valeur);
        coeur.cle_identification.valeur.reset();
    }
    retirer_dossier(dossier / std::string(moteur::configuration::DOSSIER_MOTEUR));
    // File removals ignore their errors, so a missing file or folder does not stop the wipe.
    std::error_code ignore;
    std::filesystem::remove(dossier / std::string(coeur::construction::FICHIER_POSTE), ignore);
    coeur::poste::oublier_donnees_poste(coeur);
    if (auto oublie = coeur::noms::oublier_appairage_velmorand(coeur); !oublie) return oublie;
    (void)coeur::noms::effacer_historique_local(coeur);
    coeur::etat_interface::publier_etat(coeur);
    return {};
}

}  // namespace quorlin::securite::session_v2
