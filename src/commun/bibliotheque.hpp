#pragma once
// A shared library loaded when a feature first needs it rather than with the program. Every
// library the program is linked with is mapped, relocated and searched for symbols at each start,
// before the window shows, and each one also makes every other library's symbol lookups longer:
// the HTTP client, the tray, global shortcuts, notifications, QR codes, security tokens, FLAC
// and GeoClue wait for their first use instead.

#include <dlfcn.h>

#include <optional>

namespace quorlin::commun::bibliotheque {

class Bibliotheque {
public:
    // The library stays loaded for the program's life: what it made may outlive any caller.
    explicit Bibliotheque(const char* nom) : poignee_(dlopen(nom, RTLD_NOW | RTLD_LOCAL)) {}

    // Points `fonction` at the library's `symbole`; null when the library or the symbol is missing.
    template <typename F>
    void lier(F& fonction, const char* symbole) {
        fonction = poignee_ != nullptr ? reinterpret_cast<F>(dlsym(poignee_, symbole)) : nullptr;
        complete_ = complete_ && fonction != nullptr;
    }

    // The library is loaded and every function asked for was found.
    bool complete() const { return poignee_ != nullptr && complete_; }

private:
    void* poignee_;
    bool complete_ = true;
};

// The functions `F` of the library `nom`, bound by `lier(Bibliotheque&, F&)` at the first call and
// kept for the program's life; null when the library or one of them is missing, or when
// `preparer(const F&)`, the library's own set-up, fails. One library per type `F`.
template <typename F, typename Lier, typename Preparer>
const F* charger(const char* nom, Lier lier, Preparer preparer) {
    static const std::optional<F> chargees = [&]() -> std::optional<F> {
        Bibliotheque bibliotheque(nom);
        F fonctions{};
        lier(bibliotheque, fonctions);
        if (!bibliotheque.complete() || !preparer(fonctions)) return std::nullopt;
        return fonctions;
    }();
    return chargees ? &*chargees : nullptr;
}

template <typename F, typename Lier>
const F* charger(const char* nom, Lier lier) {
    return charger<F>(nom, lier, [](const F&) { return true; });
}

}  // namespace quorlin::commun::bibliotheque
