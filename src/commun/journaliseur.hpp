#pragma once
// The process logger: the program's own records, one plain line each on standard error.
//
// Every module keeps its target as one constant at the top of its .cpp and logs with
// journal_info / journal_avert (the program logs at Warn and Info):
//   constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::veille";
//   journal_avert(CIBLE, "inscription perdue : {}", raison);

#include <fmt/format.h>

#include <string_view>

namespace quorlin::commun::journaliseur {

// From the most to the least severe; the values order the comparison with the maximum level.
enum class Niveau { Erreur = 1, Avert = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view nom_niveau(Niveau niveau);

// Writes the records it lets through to one file descriptor (standard error for the process).
class Journaliseur {
public:
    explicit Journaliseur(int descripteur = 2) : descripteur_(descripteur) {}

    // Error, Warn or Info, and a target of the program's own code.
    bool actif(Niveau niveau, std::string_view cible) const;
    // "[quorlin] LEVEL message\n" in one write, lines of different threads never mixed.
    void ecrire(Niveau niveau, std::string_view cible, std::string_view message) const;
    // Each line is written at once: nothing to flush.
    void vider() const {}

private:
    int descripteur_;
};

// Installs the process logger (standard error) with the maximum level Info. Before it is
// installed, records go nowhere.
void installer_journaliseur();

// What the facade lets through: installed, level within the maximum, and the logger's filter.
bool journal_actif(Niveau niveau, std::string_view cible);
void journal_ecrire(Niveau niveau, std::string_view cible, std::string_view message);

template <class... A>
void journal(Niveau niveau, std::string_view cible, fmt::format_string<A...> format, A&&... args) {
    if (!journal_actif(niveau, cible)) return;
    journal_ecrire(niveau, cible, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void journal_info(std::string_view cible, fmt::format_string<A...> format, A&&... args) {
    journal(Niveau::Info, cible, format, std::forward<A>(args)...);
}
template <class... A>
void journal_avert(std::string_view cible, fmt::format_string<A...> format, A&&... args) {
    journal(Niveau::Avert, cible, format, std::forward<A>(args)...);
}
template <class... A>
void journal_erreur(std::string_view cible, fmt::format_string<A...> format, A&&... args) {
    journal(Niveau::Erreur, cible, format, std::forward<A>(args)...);
}

}  // namespace quorlin::commun::journaliseur
