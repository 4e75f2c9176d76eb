#pragma once
// QR codes carried between two screens: the linking text of a new installation and the
// verification text of a contact's key are drawn as pictures a phone or the other computer can
// scan, and a picture the user picks (a photograph or a screenshot of the other screen) is read
// back to its text. The texts themselves are checked by the commands they are given to; this
// module only carries them between pixels and text.

#include "commun/resultat.hpp"

#include <string>
#include <string_view>

namespace quorlin::natif::qr {

inline constexpr std::string_view TEXTE_VIDE = "Aucun texte à mettre dans le code QR.";
inline constexpr std::string_view TEXTE_TROP_LONG = "Ce texte est trop long pour un code QR.";
inline constexpr std::string_view IMAGE_ILLISIBLE = "Image illisible : choisissez une image PNG ou JPEG.";
inline constexpr std::string_view AUCUN_QR = "Aucun code QR lisible dans cette image.";

// Dark modules on a light ground with the four-module quiet zone round them, whatever the page's
// theme: a reader looks for dark on light, and without the margin it cannot find the code.
inline constexpr int PIXELS_PAR_MODULE = 8;
inline constexpr int MARGE_MODULES = 4;

// The PNG picture of `texte` (its bytes exactly, medium error correction).
commun::Resultat<std::string> dessiner_qr(std::string_view texte);
// The same, as the page shows it: "data:image/png;base64,…".
commun::Resultat<std::string> dessiner_qr_page(std::string_view texte);

// The text of the first QR code found in a PNG or JPEG picture. The picture's pixel count is
// bounded before anything of its size is made.
commun::Resultat<std::string> lire_qr(std::string_view image);
// The same for a picture as the page sends it: standard base64 of the file.
commun::Resultat<std::string> lire_qr_page(std::string_view contenu);

}  // namespace quorlin::natif::qr
