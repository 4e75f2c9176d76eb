#pragma once
// A watch over freed memory: while it lives, every block the program frees through operator
// delete is searched for byte strings before it goes (see memoire_liberee.cpp). A test program
// that uses it is linked with memoire_liberee.cpp, which replaces operator new and delete.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorlin::faux {

class SurveillanceMemoire {
public:
    // The strings looked for: a secret in each form it may take in memory (raw, encoded). Given
    // as they are held, so that no copy of them made for the call is freed while the watch is on.
    explicit SurveillanceMemoire(const std::vector<std::vector<std::uint8_t>>& cherches);
    explicit SurveillanceMemoire(std::span<const std::uint8_t> cherche);
    ~SurveillanceMemoire();
    SurveillanceMemoire(const SurveillanceMemoire&) = delete;
    SurveillanceMemoire& operator=(const SurveillanceMemoire&) = delete;
    // Freed blocks that held one of the strings so far.
    int blocs_trouves() const;

    static std::vector<std::uint8_t> octets(std::string_view texte) { return {texte.begin(), texte.end()}; }

private:
    void activer();
    std::vector<std::vector<std::uint8_t>> cherches_;
};

}  // namespace quorlin::faux
