#pragma once
// Linking a new installation to an account that already has devices. The new device shows its
// pending request as a QR text and a 24-symbol linking code; a device that holds the account
// master key admits it (from the scanned QR text, or from the relay's request and the typed code)
// and hands it the master key encrypted under a key only the linking secret gives; the new
// device checks the confirmation, takes the key and becomes an opened space.
//
// The linking secret travels only from screen to screen: the relay sees its HMAC, never the
// secret. The pending link (attente.bin) is kept until the linked space is saved, so a failure
// while completing leaves a request the next call finishes.

#include "chiffrement_perso/client.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin::e2e::liaison {

using perso::enregistrements::DemandeAppareil;

inline constexpr std::string_view AUCUN_AJOUT = "Aucun ajout en attente.";
inline constexpr std::string_view ATTENTE_ILLISIBLE = "attente illisible";
inline constexpr std::string_view QR_ILLISIBLE = "QR illisible";
inline constexpr std::string_view DEMANDE_MANQUANTE = "demande manquante";
inline constexpr std::string_view DEMANDE_INTROUVABLE = "Demande introuvable.";
inline constexpr std::string_view CODE_INCORRECT =
    "Code de liaison incorrect, ou demande qui ne vient pas de ce téléphone.";
inline constexpr std::string_view AUTORISATION_REFUSEE = "Autorisation refusée par le service.";
inline constexpr std::string_view RAISON_AUTORISER = "Autoriser un nouvel appareil sur votre compte";

// ---- The texts carried between the two screens ----

// base64url of {"appareil": {appareilId, cleSignature, compteId, secret}, "demande": id}.
std::string former_qr_liaison(const DemandeAppareil& demande, std::string_view demande_id);
// The request and its id (empty when the text has none); none for anything unreadable.
std::optional<std::pair<DemandeAppareil, std::string>> lire_qr_liaison(std::string_view qr);
// The 120 bits of the secret as six groups of four symbols joined by "-".
std::optional<std::string> former_code_liaison(std::string_view secret);
// The secret text of a typed code; none when it does not read.
std::optional<std::string> decoder_code_liaison(std::string_view code);

// ---- Both sides of the confirmation ----

// The admitting device: the new device's attestation, the proof keyed with the request's secret
// and the master seed sealed for it, as the relay takes them.
perso::erreurs::ResultatPerso<perso::appareil::Json> preparer_confirmation_liaison(const perso::client::ClientPerso& client,
                                                                                 const DemandeAppareil& demande);
struct Confirmation {
    std::string attestation;
    std::string cleMaitre;
    std::string preuve;
    std::string cleMaitreChiffree;
};
// The new device: checks the confirmation against its secret and completes the client (master
// key, attestation, its own record; the secret dropped). Nothing changes on a refusal.
perso::erreurs::ResultatPerso<void> accepter_confirmation_liaison(perso::client::ClientPerso& client,
                                                                  const Confirmation& confirmation);

// ---- The commands' bodies ----

// {demandeId, qr, codeLiaison, confirme}: the new device's pending link, completed when the
// relay holds a confirmation that checks.
commun::Resultat<commun::json::Valeur> e2e_attente_ajout(etat::EtatE2e& etat);
// The relay's `demandes` as it gave them (null when it gave none).
commun::Resultat<commun::json::Valeur> e2e_demandes_ajout(etat::EtatE2e& etat);
// Admits a request from the scanned QR text, or from its id and the typed code. The caller has
// confirmed the user's identity first.
commun::Resultat<void> e2e_autoriser_appareil(etat::EtatE2e& etat, const std::optional<std::string>& qr,
                                              const std::optional<std::string>& demande_id,
                                              const std::optional<std::string>& code);
commun::Resultat<void> e2e_refuser_appareil(etat::EtatE2e& etat, std::string_view demande_id);

}  // namespace quorlin::e2e::liaison
