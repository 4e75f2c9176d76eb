#pragma once
// Local time under a zone of the test's choosing: sets TZ for the guard's lifetime and puts the
// previous value (or its absence) back afterwards.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quorlin::faux {

class FuseauHoraire {
public:
    explicit FuseauHoraire(const std::string& zone) {
        if (const char* tz = ::getenv("TZ")) ancien_ = tz;
        changer(zone);
    }
    ~FuseauHoraire() {
        if (ancien_)
            ::setenv("TZ", ancien_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    FuseauHoraire(const FuseauHoraire&) = delete;
    FuseauHoraire& operator=(const FuseauHoraire&) = delete;

    void changer(const std::string& zone) {
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }

private:
    std::optional<std::string> ancien_;
};

}  // namespace quorlin::faux
