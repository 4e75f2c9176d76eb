#pragma once
// Content fingerprints computed on the device, since the relay cannot read end-to-end content: a
// perceptual hash of an image (near-identical pictures give near-identical hashes) and a short
// hash of each link, handed to the relay beside the encrypted message; and the text functions
// the moderation and search commands match keyword and link lists with. All pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mls/octets.hpp"

namespace quorlin::perso::moderation {

inline constexpr std::size_t EMPREINTES_MAX = 8;

struct EmpreinteContenu {
    std::string type;    // "image" or "lien"
    std::string valeur;  // 16 lower-case hex digits, or the 8 characters of hacher_lien
    bool operator==(const EmpreinteContenu&) const = default;
};

// Nothing when `calculer` is false; else the first image's hash (when it decodes), then one
// fingerprint per distinct link of the text; at most 8.
std::vector<EmpreinteContenu> calculer_empreintes_contenu(bool calculer, std::string_view texte,
                                                          const std::vector<mls::Octets>& images);

// The 64-bit DCT hash of an image, or none when it does not decode.
std::optional<std::uint64_t> hacher_image(mls::Vue donnees);
// The same over a 32 × 32 grey thumbnail (1,024 values, row by row).
std::uint64_t hacher_vignette(const std::vector<std::uint8_t>& gris);

// The skin test of an image: PNG or JPEG brought to fit 64 × 64, then true when at least 45 % of
// its pixels are bright enough (luma over 60) and of a skin chroma (Cb 77–127, Cr 133–173).
// False for anything that does not decode, and for data over IMAGE_OCTETS_MAX, refused unread.
inline constexpr std::size_t IMAGE_OCTETS_MAX = 24u << 20;
bool image_sensible(mls::Vue donnees);

// A word as a link "scheme://host/path", or none.
std::optional<std::string> lien_normalise(std::string_view mot);
std::vector<std::string> extraire_liens(std::string_view texte);
// The first 8 of the 64 lower-case hex digits of the link's SHA-256.
std::string hacher_lien(std::string_view lien);
// The link, then "https://host/" when that differs.
std::vector<std::string> lister_formes_lien(std::string_view lien);
std::string retirer_schema_lien(std::string_view lien);

// NFD without combining diacritics, lower case, U+2019 as "'", white space runs as one space,
// none at either end.
std::string normaliser_texte(std::string_view texte);
// The keyword's bytes found with no letter or digit right before or after.
bool chercher_mot_entier(std::string_view texte, std::string_view mot);

// ---- Verdicts on incoming messages ----

// The lower-case hexadecimal SHA-256 of a link form (64 digits); hacher_lien is its start.
std::string hacher_lien_complet(std::string_view forme);

// What one reply of the relay's reputation list says of a link's forms. Each element is judged
// by itself: one whose `hachage` is a form's full hash (ASCII case ignored) marks the link recent
// when its own `nature` is "recent", flagged otherwise.
struct Reputation {
    bool recente = false;
    bool signalee = false;
};
Reputation lire_reputation(const nlohmann::json& reponse, const std::vector<std::string>& formes);

// The clues found in a message, in their fixed order: "lienRaccourci", "domaineRecent",
// "lienSignale", "demandeArgent", "demandeCodeSms", "demandeRib", "usurpationBanque",
// "usurpationCabinet". `lien_recent` and `lien_signale` are what the reputation lookups found.
std::vector<std::string> relever_indices(std::string_view texte, std::string_view nom_affiche,
                                         bool membre_verifie_cabinet, bool lien_recent,
                                         bool lien_signale);
// A flagged link, a code request or a bank's name alone; money or bank details with any other
// clue; or any three clues.
bool arnaque_probable(const std::vector<std::string>& indices);

}  // namespace quorlin::perso::moderation
