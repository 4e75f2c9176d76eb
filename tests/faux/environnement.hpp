#pragma once
// Environment variables of the test's choosing, each put back as it was (set to its old value, or
// unset) when its guard ends.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quorlin::faux {

class VariableEnvironnement {
public:
    // Sets `nom` to `valeur`, or unsets it when none is given.
    VariableEnvironnement(std::string nom, const std::optional<std::string>& valeur) : nom_(std::move(nom)) {
        if (const char* ancienne = ::getenv(nom_.c_str())) ancienne_ = ancienne;
        changer(valeur);
    }
    ~VariableEnvironnement() { changer(ancienne_); }
    VariableEnvironnement(const VariableEnvironnement&) = delete;
    VariableEnvironnement& operator=(const VariableEnvironnement&) = delete;

    void changer(const std::optional<std::string>& valeur) {
        if (valeur)
            ::setenv(nom_.c_str(), valeur->c_str(), 1);
        else
            ::unsetenv(nom_.c_str());
    }

private:
    std::string nom_;
    std::optional<std::string> ancienne_;
};

// Local time under a zone of the test's choosing (TZ), the previous zone back afterwards.
class FuseauHoraire {
public:
    explicit FuseauHoraire(const std::string& zone) {
        tz_.emplace("TZ", zone);
        ::tzset();
    }
    ~FuseauHoraire() {
        tz_.reset();
        ::tzset();
    }
    FuseauHoraire(const FuseauHoraire&) = delete;
    FuseauHoraire& operator=(const FuseauHoraire&) = delete;

    void changer(const std::string& zone) {
        tz_->changer(zone);
        ::tzset();
    }

private:
    std::optional<VariableEnvironnement> tz_;
};

}  // namespace quorlin::faux
