// The stand-in host's battery: the voltage that panel variable 752 reports and
// that object data written to the battery voltage definition sets. Any thread
// may read or write it; a load (volts per "1sec" tick, negative to drain) lets
// the voltage drift between charging steps.
#pragma once

#include <atomic>

namespace host {

class Battery {
public:
    explicit Battery(double volts = 12.0) noexcept : volts_(volts) {}

    double Voltage() const noexcept { return volts_.load(std::memory_order_acquire); }
    void SetVoltage(double volts) noexcept { volts_.store(volts, std::memory_order_release); }

    double Load() const noexcept { return load_.load(std::memory_order_acquire); }
    void SetLoad(double voltsPerTick) noexcept { load_.store(voltsPerTick, std::memory_order_release); }

    // One tick of the simulation clock: the load moves the voltage.
    void Tick() noexcept {
        double load = Load();
        if (load == 0.0) return;
        double v = Voltage();
        while (!volts_.compare_exchange_weak(v, v + load, std::memory_order_acq_rel)) {
        }
    }

private:
    std::atomic<double> volts_;
    std::atomic<double> load_{0.0};
};

}  // namespace host
