/*
 * Chooses one of three ways to open the space: resume the state saved on disk, ask to be linked
 * when the relay's directory already lists devices, or create the account's first device. The
 * relay address and the account are checked before that choice, and the session path feeds the
 * same routine with values kept on this device. The wipe counter etat.generation is read once at
 * the start and handed to whichever path runs, so that a wipe during a slow request is noticed
 * before state is installed. Failures come back as texts in the result.
 */
#include "e2e/ouverture.hpp"

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/liaison.hpp"
#include "commun/crypto.hpp"
#include "securite/requetes_v2.hpp"
#include "securite/session_v2.hpp"

#include <system_error>

namespace quorlin::e2e::ouverture {
namespace {

using commun::json::Valeur;
using perso::appareil::Json;
using transport::SessionE2e;

Valeur reponse(std::string_view etat_espace, std::string_view appareil_id) {
    Valeur o = Valeur::object();
    o.emplace("etat", etat_espace);
    o.emplace("appareilId", appareil_id);
    return o;
}

// symlink_status looks at the entry itself and does not follow it, so a link whose target is gone
// still counts as present.
bool present(const std::filesystem::path& chemin) {
    std::error_code code;
    (void)std::filesystem::symlink_status(chemin, code);
    return !code;
}

// The space saved here: held, or loaded with the given relay, and compared with the account.
commun::Resultat<Valeur> reprendre(etat::EtatE2e& etat, std::uint64_t generation, const SessionE2e& session,
                                   std::string_view compte_id, const std::string& texte_session) {
    // The link lock is taken before the state lock, the same order as `installer` in the restore
    // code; taking them the other way round in one place could deadlock the two. Both stay held
    // until the return, covering the checks, the saves and the final assignment.
    std::lock_guard liaison(etat.verrou_liaison);
    std::lock_guard verrou(etat.verrou_etat);
    // A counter that moved since ouvrir_e2e read it means a wipe came in between, and the opening
    // stops before it reads or writes anything.
    if (etat.generation.load() != generation) return commun::erreur(std::string(etat::REINITIALISE));
    std::optional<etat::EspaceOuvert> charge;
    // The pointer aims either at the space held in `etat` or at the local `charge` filled below,
    // so the account check and the two saves are written once for both cases.
    etat::EspaceOuvert* espace = etat.espace ? &*etat.espace : nullptr;
    if (!espace) {
        auto clair = etat::lire_etat_e2e(etat);
        if (!clair) return commun::erreur(std::move(clair).erreur());
        auto contexte = etat::restaurer_espace_e2e(etat, *clair, transport::transport_pour(session));
        // Erased before the result is tested, so the decrypted state does not stay in this buffer
        // whether the restoration worked or failed.
        commun::crypto::effacer(*clair);
        if (!contexte) return commun::erreur(perso::erreurs::formater_erreur_perso(contexte.erreur()));
        // A loaded space stays in this local until the account matches and both writes succeed; an
        // error on the way drops it and leaves etat.espace empty.
        charge = etat::EspaceOuvert{std::move(contexte).valeur(), std::nullopt, {}};
        espace = &*charge;
    }
    // This comparison has to precede the two writes, otherwise the session text of one account
    // could be stored beside the space of another.
    if (espace->contexte.client.compteId != compte_id) return commun::erreur(std::string(AUTRE_COMPTE));
    if (auto sauve = etat::enregistrer_etat_e2e(etat, espace->contexte); !sauve) return commun::erreur(sauve.erreur());
    if (auto ecrit = etat.coffre->ecrire(coffre::coffre::entrees::SESSION_E2E, texte_session); !ecrit)
        return commun::erreur(ecrit.erreur());
    // When a space was loaded, `espace` points at a moved-from value after this line, which is why
    // the reply reads etat.espace instead.
    if (charge) etat.espace = std::move(charge);
    return reponse("pret", etat.espace->contexte.client.appareilId);
}

// Creates a client that another device must approve, posts its signature key with the proof
// computed from the request, and only then saves the waiting client together with the id the relay
// gave. An error before that save leaves nothing stored here.
commun::Resultat<Valeur> relier(etat::EtatE2e& etat, std::uint64_t generation, perso::appareil::TransportE2e& relais,
                                std::string_view compte_id, const std::string& appareil_id,
                                const std::string& texte_session) {
    auto cree = perso::client::creer_client_a_relier(compte_id, appareil_id);
    if (!cree) return commun::erreur(perso::erreurs::formater_erreur_perso(cree.erreur()));
    auto& [client, demande] = *cree;
    auto preuve = perso::liaison::calculer_preuve_liaison_cle(demande);
    if (!preuve) return commun::erreur(perso::erreurs::formater_erreur_perso(preuve.erreur()));
    const Json corps = {{"appareilId", appareil_id}, {"cleSignature", demande.cleSignature},
                        {"plateforme", "windows"}, {"empreinteLiaison", *preuve}};
    // A refused request is no request: this device must not wait for a link nobody can see.
    auto envoi = transport::verifier_reponse(relais({"POST", "/appareils/demandes", corps}));
    if (!envoi) return commun::erreur(std::move(envoi).erreur());
    std::string id_demande = transport::lire_texte(*envoi, "id");
    if (auto garde = etat::enregistrer_attente_e2e(etat, generation, std::move(client), std::move(id_demande),
                                                   texte_session);
        !garde)
        return commun::erreur(std::move(garde).erreur());
    return reponse("a_relier", appareil_id);
}

// The device is published from a local context before anything is saved, so a refused publication
// leaves no local space behind. The restore path works in the opposite order and therefore has to
// undo its installation.
commun::Resultat<Valeur> premier_appareil(etat::EtatE2e& etat, std::uint64_t generation,
                                          perso::appareil::TransportE2e relais, std::string_view compte_id,
                                          const std::string& appareil_id, const std::string& texte_session) {
    auto client = perso::client::creer_client_premier_appareil(compte_id, appareil_id);
    if (!client) return commun::erreur(perso::erreurs::formater_erreur_perso(client.erreur()));
    perso::appareil::ContexteAppareil contexte;
    contexte.client = std::move(client).valeur();
    contexte.transport = std::move(relais);
    auto publie = perso::appareil::publier_appareil(contexte);
    if (!publie) return commun::erreur(transport::message_erreur_e2e(publie.erreur()));
    // Attached once publishing has succeeded and before the context is moved into `etat`, so the
    // installed space already carries its save callback.
    etat::installer_rappel_sauvegarde(etat, contexte);
    if (auto installe = etat::installer_etat_e2e(etat, generation, std::move(contexte), texte_session); !installe)
        return commun::erreur(std::move(installe).erreur());
    return reponse("pret", appareil_id);
}

}  // namespace

commun::Resultat<std::string> compte_titulaire(coffre::coffre::Coffre& coffre) {
    auto lu = coffre.lire(coffre::coffre::entrees::COMPTE_TITULAIRE);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    // There are two layers here: the outer result says whether the vault could be read, the inner
    // optional whether the entry exists. A missing entry and an empty one get the same answer,
    // while a read failure keeps its own error.
    if (!*lu || (*lu)->empty()) return commun::erreur(std::string(COMPTE_INCONNU));
    return std::move(**lu);
}

commun::Resultat<Valeur> ouvrir_e2e(etat::EtatE2e& etat, std::string_view base, std::string_view jeton,
                                    std::string_view compte_id) {
    // Read ahead of the vault and relay work, since a later reading would miss a wipe that
    // happened during it.
    const std::uint64_t generation = etat.generation.load();
    auto base_verifiee = transport::verifier_base(base);
    if (!base_verifiee) return commun::erreur(std::move(base_verifiee).erreur());
    auto titulaire = compte_titulaire(*etat.coffre);
    if (!titulaire) return commun::erreur(std::move(titulaire).erreur());
    if (*titulaire != compte_id) return commun::erreur(std::string(COMPTE_INCONNU));
    const SessionE2e session{*base_verifiee, std::string(jeton)};
    // As the page gave it: the relay address is checked above, the base kept as written.
    std::string texte_session = transport::texte_session_e2e(base, jeton, compte_id);
    // The destructor erases the session text on each return below, early errors included. It must
    // be declared after `texte_session`, because locals are destroyed in reverse order and the
    // string has to be alive when it is erased.
    struct Effaceur {
        std::string& texte;
        ~Effaceur() { commun::crypto::effacer(texte); }
    } effaceur{texte_session};

    auto relais = transport::transport_pour(session);
    auto segment = transport::segment_chemin(compte_id);
    if (!segment) return commun::erreur(std::move(segment).erreur());

    // The space saved here opens without asking the relay anything, also offline; a token the
    // relay no longer takes shows at the first request, as a refusal the page recovers from.
    if (present(etat.dossier / std::string(etat::ETAT_BIN)))
        return reprendre(etat, generation, session, compte_id, texte_session);
    // Only a real answer tells whether the account has devices: a refusal read as "none" would
    // give the account a second master key.
    auto identite = transport::verifier_reponse(relais({"GET", "/identite?comptes=" + *segment, std::nullopt}));
    if (!identite) return commun::erreur(std::move(identite).erreur());
    const std::string appareil_id = transport::generer_identifiant_appareil_e2e();
    const Json* annuaire = nullptr;
    if (identite->is_object())
        if (auto a = identite->find("annuaire"); a != identite->end() && a->is_array()) annuaire = &*a;
    // One listed device is enough to ask for a link, while an empty array `[]` leads to the
    // first-device path.
    if (annuaire != nullptr && !annuaire->empty())
        return relier(etat, generation, relais, compte_id, appareil_id, texte_session);
    return premier_appareil(etat, generation, std::move(relais), compte_id, appareil_id, texte_session);
}

commun::Resultat<Valeur> e2e_ouvrir_session(etat::EtatE2e& etat) {
    const auto base = quorlin::securite::requetes_v2::lire_adresse_appairage();
    if (!base) return commun::erreur(std::string(quorlin::securite::requetes_v2::INTROUVABLE));
    auto session = quorlin::securite::session_v2::lire_session_mobile(*etat.coffre);
    if (!session) return commun::erreur(std::string(SANS_SESSION_COMPTE));
    auto titulaire = compte_titulaire(*etat.coffre);
    if (!titulaire) {
        commun::crypto::effacer(session->jeton);
        return commun::erreur(std::move(titulaire).erreur());
    }
    auto ouvert = ouvrir_e2e(etat, *base, session->jeton, *titulaire);
    // ouvrir_e2e gets only a view of the token, so the string must keep its content until that
    // call returns. Holding the result in `ouvert` lets the erasure run on success and failure
    // alike.
    commun::crypto::effacer(session->jeton);
    return ouvert;
}

}  // namespace quorlin::e2e::ouverture
