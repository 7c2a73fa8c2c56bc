#pragma once

#include "platform/AudioCapture.h"

#include <QString>
#include <QStringList>

namespace pelio::platform {

// Microphone access on a Linux desktop. Nobody is asked there: recording is allowed unless the audio server
// refuses it — it cannot be reached, has no input, or its access control (the desktop portal's, for a
// sandboxed application) turns the recording stream down. A request connects to the server, opens a paused
// recording stream on its default source and closes both again; it never blocks the caller.
//
// The input settings are the desktop's own sound settings (GNOME, KDE Plasma), else the first sound
// settings tool installed, PulseAudio's volume control (pavucontrol) on its input devices first. They are
// started as a program with arguments, never through a shell.
class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    // `server`: the audio server's address, the session's default when empty. `searchPath`: the folders
    // searched for settings tools, PATH when empty.
    explicit PulseMicrophoneAuthorization(QString server = {}, QStringList searchPath = {});

    Status status() override { return m_status; }
    QCoro::Task<bool> request(core::CancellationToken token) override;
    bool openInputSettings() override;

    // The settings tool for the desktops named in `desktops` (as XDG_CURRENT_DESKTOP names them, separated
    // by colons): the program's full path followed by its arguments; empty when none is installed.
    QStringList settingsCommand(const QString& desktops) const;

private:
    QString m_server;
    QStringList m_searchPath;
    Status m_status = Status::notDetermined;
};

} // namespace pelio::platform
