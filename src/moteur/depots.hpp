#pragma once
// The names the engine gives its per-call audio dumps, read in one place. Our recording module
// names each file
//
//   dump-<call>.<n>=><remote address>-YYYY-MM-DD-HH-MM-SS-enc.wav   (or -dec.wav)
//
// or without "=><remote address>" when the address would make the name too long. <call> is the
// engine's call id kept to ASCII letters and digits and cut to its first 32; the address is the
// remote URI without its parameters, percent-encoded. The call id is what gives a file to its
// call: two calls may share a remote address (two withheld numbers, one caller twice), never an
// id. The address is read for a name that carries no id.

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::moteur::depots {

// What the engine encodes (the local microphone) or decodes (the remote party).
enum class Voie : unsigned char { Enc, Dec };

struct NomDepot {
    Voie voie = Voie::Enc;
    // The call id as the name carries it (already reduced); none when the name has no such part.
    std::optional<std::string> appel;
    // The remote address, decoded but not normalised; none when the name does not carry one.
    std::optional<std::string> adresse;
    bool operator==(const NomDepot&) const = default;
};

// Reads the file name of `chemin`; none when it ends in neither "-enc.wav" nor "-dec.wav" (ASCII
// case ignored), which is no dump of a call side.
std::optional<NomDepot> lire_nom_depot(std::string_view chemin);

// An engine call id as the dump names carry it: its ASCII letters and digits, the first 32 of
// them. Empty for an id that has none.
std::string id_dans_nom(std::string_view id_moteur);

// Each "%" followed by two hexadecimal digits becomes that byte; every other byte is kept.
std::string decoder_octets(std::string_view texte);

}  // namespace quorlin::moteur::depots
