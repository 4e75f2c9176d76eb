#pragma once
// A clock the test drives: both readings are set and advanced by hand, from any thread.

#include "commun/taches.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace quorlin::faux {

class HorlogeFaux final : public commun::taches::Horloge {
public:
    explicit HorlogeFaux(std::uint64_t instant = 0, std::int64_t horodatage = 0)
        : instant_(instant), horodatage_(horodatage) {}

    std::optional<std::uint64_t> instant_ms() override {
        std::lock_guard garde(verrou_);
        return instant_;
    }
    std::int64_t horodatage_ms() override {
        std::lock_guard garde(verrou_);
        return horodatage_;
    }

    // nullopt makes instant_ms answer no value, as a clock without a monotonic source would.
    void definir_instant(std::optional<std::uint64_t> instant) {
        std::lock_guard garde(verrou_);
        instant_ = instant;
    }
    void definir_horodatage(std::int64_t horodatage) {
        std::lock_guard garde(verrou_);
        horodatage_ = horodatage;
    }
    // Time passes: both readings move forwards together.
    void avancer(std::uint64_t ms) {
        std::lock_guard garde(verrou_);
        if (instant_) *instant_ += ms;
        horodatage_ += static_cast<std::int64_t>(ms);
    }

private:
    std::mutex verrou_;
    std::optional<std::uint64_t> instant_;
    std::int64_t horodatage_;
};

}  // namespace quorlin::faux
