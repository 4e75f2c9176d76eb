#pragma once
// Checks the library against the MLS working group's interoperability vectors: each case of a
// file is recomputed and compared; cases of other cipher suites are counted as skipped, never as
// passed.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mls/octets.hpp"

namespace quorlin::mls::vecteurs {

struct Bilan {
    int reussis = 0;
    int echoues = 0;
    int ignores = 0;
    std::vector<std::string> notes;  // why a case failed, what was skipped
};

// `fichier` is the parsed file: an array of cases.
Bilan verifier(const nlohmann::json& fichier);

// The structures of the messages file, by the names of its fields ("mls_welcome", "commit",
// "ratchet_tree"…). `reencoder` decodes one strictly (an MLS message must also have the wire
// format its name says) and encodes it again.
const std::vector<std::string_view>& noms_structures();
Resultat<Octets> reencoder(std::string_view nom, Vue octets);

}  // namespace quorlin::mls::vecteurs
