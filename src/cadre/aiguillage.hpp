#pragma once
// Command dispatch: the page reaches the program through named commands with a JSON object of
// arguments, and through the desktop operations ("plugin:" + facility + "|" + operation) that its
// window's grants allow. Each command runs either at once on the main thread and answers before
// the next call is handled, or as a task that answers when it ends. The commands themselves, and
// the table of them this runs, sit above the frame: they are handed over at start.
//
// Before a body runs, its arguments are decoded one by one in the command's order: a value of
// the wrong JSON type, a missing required key, or a raw byte body where a JSON argument is read,
// rejects the call with "invalid args `key` for command `name`: detail" and nothing else runs.
// An optional argument that is absent or null is none; members no parameter names are ignored.
//
// Sizes are bounded before anything is read: a page message above TAILLE_MESSAGE_MAX is refused
// unread, and each argument above its parameter's size (the bytes of its texts and keys, one for
// each other value) is refused before its type is checked. The sizes are what the features need:
// a file's content for the few commands that carry one, a little for everything else.

#include "cadre/application.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "plateforme/bureau.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorlin::cadre::aiguillage {

using commun::json::Valeur;

// The answer of a body: its result, or the text the page's promise is rejected with.
using ResultatCommande = commun::Resultat<Valeur>;

// What a command whose body is not part of the program yet answers.
inline constexpr std::string_view INDISPONIBLE = "Cette fonction n'est pas encore disponible.";

// What a task that ended without a result answers (an exception escaped it).
inline constexpr std::string_view TACHE_INTERROMPUE = "tâche interrompue";

// The largest page message read: a 20 MB file in base64 with its companions.
inline constexpr std::size_t TAILLE_MESSAGE_MAX = 32 * 1024 * 1024;
// The default sizes of a text argument, and of any other (a list, a record, a JSON value).
inline constexpr std::size_t TAILLE_TEXTE = 64 * 1024;
inline constexpr std::size_t TAILLE_VALEUR = 1024 * 1024;

inline constexpr std::string_view MESSAGE_TROP_VOLUMINEUX = "appel de la page trop volumineux";
// More asynchronous calls of the page waiting than the program takes (see aiguillage.cpp).
inline constexpr std::string_view TROP_D_APPELS = "Trop de demandes en attente : réessayez dans un instant.";

// "invalid args `{cle}` for command `{commande}`: {detail}"
std::string texte_arguments_invalides(std::string_view cle, std::string_view commande,
                                      std::string_view detail);

// The arguments of one call, already checked against the command's parameters.
class Arguments {
public:
    explicit Arguments(const Valeur& objet) : objet_(objet) {}

    // The value under `cle` read as T (std::optional<U> for an optional parameter: none when
    // absent or null). The dispatcher has checked it, so a failure here is a fault of the table.
    template <class T>
    T lire(std::string_view cle) const {
        const Valeur* v = trouver(cle);
        static const Valeur nul;
        auto lu = commun::json::lire_valeur<T>(v != nullptr ? *v : nul);
        if (!lu) throw std::logic_error("argument non vérifié : " + std::string(cle));
        return std::move(lu).valeur();
    }

private:
    const Valeur* trouver(std::string_view cle) const;
    const Valeur& objet_;
};

struct ContexteCommande {
    application::Application& application;
    std::string fenetre;   // the calling window's label
};

using Corps = ResultatCommande (*)(ContexteCommande& contexte, const Arguments& arguments);

// Checks one argument's value; the JSON reader's description of the fault, or none.
using Verification = std::optional<std::string> (*)(const Valeur& valeur);

template <class T>
std::optional<std::string> verifier(const Valeur& valeur) {
    auto lu = commun::json::lire_valeur<T>(valeur);
    if (lu) return std::nullopt;
    return std::move(lu).erreur().texte();
}

struct Parametre {
    std::string_view cle;
    bool optionnel = false;
    Verification verification = nullptr;
    std::size_t taille_max = TAILLE_VALEUR;
};

template <class T>
constexpr std::size_t taille_par_defaut() {
    return std::is_same_v<T, std::string> ? TAILLE_TEXTE : TAILLE_VALEUR;
}

template <class T>
constexpr Parametre requis(std::string_view cle, std::size_t taille_max = taille_par_defaut<T>()) {
    return {cle, false, &verifier<T>, taille_max};
}
template <class T>
constexpr Parametre option(std::string_view cle, std::size_t taille_max = taille_par_defaut<T>()) {
    return {cle, true, &verifier<std::optional<T>>, taille_max};
}

// "L'argument `{cle}` de la commande `{commande}` dépasse {taille_max} octets."
std::string texte_argument_trop_volumineux(std::string_view cle, std::string_view commande,
                                           std::size_t taille_max);

enum class Mode { Synchrone, Asynchrone };

// An asynchronous command with which the page waits for news (a long poll). Such calls are
// admitted apart from the other asynchronous calls, so that however many the page starts, they
// never take a place a short command needs; and a call waiting its turn is replaced by a newer
// one of the same kind, which asks the same thing.
struct AttenteLongue {
    // The kind of a call with these checked arguments; none when this call does not wait (it is
    // then admitted as any other asynchronous call).
    std::optional<std::string> (*genre)(const Arguments& arguments);
    // What a replaced call answers: what the page reads as "nothing new yet", so that it asks
    // again as after a wait that ended empty.
    ResultatCommande (*remplacee)(const Arguments& arguments);
};

struct Commande {
    static constexpr std::size_t MAX_PARAMETRES = 8;

    constexpr Commande(std::string_view n, Mode m, std::initializer_list<Parametre> p, Corps c = nullptr,
                       const AttenteLongue* l = nullptr)
        : nom(n), mode(m), corps(c), attente_longue(l) {
        if (p.size() > MAX_PARAMETRES) throw std::length_error("trop de paramètres");
        for (const auto& x : p) parametres_[nombre_++] = x;
    }
    std::span<const Parametre> parametres() const { return {parametres_.data(), nombre_}; }

    std::string_view nom;
    Mode mode;
    Corps corps;   // none until the feature's issue provides it
    const AttenteLongue* attente_longue;   // none for a command that answers without waiting

private:
    std::array<Parametre, MAX_PARAMETRES> parametres_{};
    std::size_t nombre_ = 0;
};

// A desktop operation the window host offers the page (within the window's grants).
using OperationBureau = ResultatCommande (*)(ContexteCommande& contexte, const Valeur& arguments);

struct Operation {
    std::string_view nom;
    OperationBureau executer;
    // Runs as a task, like an asynchronous command: it waits for the network.
    bool asynchrone = false;
};

// What the dispatcher runs: the commands sorted by name (byte by byte), and the desktop
// operations. The bodies belong to the commands above the frame, which hand their table over.
struct TableAiguillage {
    std::span<const Commande> commandes;
    std::span<const Operation> operations;
};

// Hands the dispatcher its table, which must live as long as the process; once at start, before
// the first page call. Until then every name is unknown.
void definir_table(const TableAiguillage* table);

// The handed-over table's commands, sorted by name; none before it is handed over.
std::span<const Commande> table_commandes();
// Exact, case-sensitive match of the whole name.
const Commande* trouver_commande(std::string_view nom);

// One call as the page's bridge hands it over: the arguments object, or none when the page sent
// raw bytes instead.
struct AppelCommande {
    std::string nom;
    std::optional<Valeur> arguments;
    std::string fenetre;
};

// Decodes the arguments against the parameters: the first fault's rejection text, or none.
std::optional<std::string> decoder_arguments(const Commande& commande, const AppelCommande& appel);

// Handles one call of a command: true when the name is a command (answered now or later by it),
// false otherwise (nothing happens). On the main thread.
bool aiguiller_commande(application::Application& application, AppelCommande appel,
                        std::shared_ptr<plateforme::bureau::Reponse> reponse);

// Everything the page's bridge posts: reads the message, checks a desktop operation against the
// window's grants and runs it, or dispatches a command; an unknown name is answered
// "Command {} not found". Calls from a window other than "main" and "mini" are refused.
void traiter_appel_page(application::Application& application, plateforme::bureau::AppelPage appel,
                        std::shared_ptr<plateforme::bureau::Reponse> reponse);

}  // namespace quorlin::cadre::aiguillage
