// The doctor's observer of the client's open sequence: it copies what each
// report says into the findings of a Report, in the order the sequence
// reports it, and times each attempt. It judges nothing (advice.h does).
//
// Runs on the opening thread, within the reports; it never calls the client.
#pragma once

#include "findings.h"

#include <chrono>

namespace doctor {

class OpenRecorder final : public simlink::OpenObserver {
public:
    explicit OpenRecorder(Report& report);

    // The registry ports are kept only from the doctor's own look before the
    // open: the open's reads of the same values say nothing new.
    void StartOpen() noexcept { duringOpen_ = true; }

    void IndexChecked(uint32_t index, const wchar_t* section, uint32_t result) override;
    void ConfigFileProbed(const simlink::ConfigFileReport& report) override;
    void KeyRead(const simlink::KeyReport& report) override;
    void RegistryPortRead(const simlink::RegistryPortReport& report) override;
    void SettingsGathered(const simlink::ConnectionSettings& settings) override;
    void AttemptBegun(const simlink::ConnectAttempt& attempt) override;
    void AttemptEnded(const simlink::ConnectAttempt& attempt) override;
    void SequenceStopped(simlink::AttemptStep step, simlink::SequenceStop reason) override;
    void Finished(simlink::OpenResult result) override;

private:
    Report& report_;
    bool duringOpen_ = false;
    std::chrono::steady_clock::time_point begun_{};
};

}  // namespace doctor
