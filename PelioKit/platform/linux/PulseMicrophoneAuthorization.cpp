/*
 * Answers a microphone access request by trying to open a recording stream on the audio server,
 * and picks a sound settings program to start for the input settings. A request builds a Probe,
 * which runs its own libpulse main loop thread and connects a context. Once the context is ready,
 * the probe opens a corked recording stream. A ready stream answers true and a failed context or
 * stream answers false, through a one-shot the requesting coroutine awaits; the outcome becomes
 * the stored status. The settings command comes from a fixed table: rows for the current desktop
 * first, then rows for any desktop, in table order.
 */
#include "PulseMicrophoneAuthorization.h"

#include "core/OneShot.h"

#include <QProcess>
#include <QStandardPaths>

#include <pulse/pulseaudio.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

// One question to the audio server, on a main loop thread of its own. The answer is given on that thread
// and reaches the asking task through its own event loop; the probe is closed on the asking thread.
struct Probe {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Resumed from the loop's thread; the requesting coroutine waits on it.
    core::OneShot<bool> answer;

    Probe() = default;
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The loop is stopped before the callbacks are cleared and the stream and context released, so
    // no state callback can reach a half-destroyed probe. Each pointer is checked, so a probe
    // whose start failed part-way still frees only what it created.
    ~Probe() {
        if (!loop)
            return;
        // Stopping joins the loop's thread: no callback runs after it.
        pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_free(loop);
    }

    // Returns false when the loop, the context, the connect call or the thread fails; on true the
    // answer comes later through the state callbacks. The loop's thread starts only after the
    // connect call has been made. PA_CONTEXT_NOAUTOSPAWN keeps a request from launching a server
    // when none runs.
    bool start(const QString& server) {
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return false;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Pelio Flow");
        if (!context)
            return false;
        pa_context_set_state_callback(context, onContextState, this);
        const QByteArray address = server.toUtf8();
        // An empty address passes null, which libpulse takes as the session's default server.
        if (pa_context_connect(context, server.isEmpty() ? nullptr : address.constData(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            return false;
        return pa_threaded_mainloop_start(loop) >= 0;
    }

    // Runs on the loop's thread: the connecting states in between do nothing, READY goes on to the
    // stream, and a failed or terminated context answers false.
    static void onContextState(pa_context* context, void* data) {
        auto* probe = static_cast<Probe*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            probe->openStream();
        else if (!PA_CONTEXT_IS_GOOD(state))
            probe->answer.resume(false);
    }

    // A paused recording stream on the default source: it is set up like any recording, so the server's
    // access control judges it, but no sound is taken.
    void openStream() {
        const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
        stream = pa_stream_new(context, "Microphone access", &format, nullptr);
        if (!stream) {
            answer.resume(false);
            return;
        }
        pa_stream_set_state_callback(stream, onStreamState, this);
        // A null device asks for the server's default source, and null buffer attributes take the
        // server's defaults; a connect call that fails at once answers false without waiting for a
        // state change.
        if (pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_START_CORKED) < 0)
            answer.resume(false);
    }

    // READY means the server set the recording up, which is taken as permission; a failed or
    // terminated stream means it was turned down or lost.
    static void onStreamState(pa_stream* stream, void* data) {
        auto* probe = static_cast<Probe*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            probe->answer.resume(true);
        else if (!PA_STREAM_IS_GOOD(state))
            probe->answer.resume(false);
    }
};

// A row of the settings table: the desktops it is meant for, then the program's name followed by
// its arguments.
struct SettingsTool {
    QStringList desktops; // empty: any desktop
    QStringList command;
};

} // namespace

PulseMicrophoneAuthorization::PulseMicrophoneAuthorization(QString server, QStringList searchPath)
    : m_server(std::move(server)), m_searchPath(std::move(searchPath)) {}

// Throws at once when already cancelled. A probe that cannot start counts as denied without any
// wait. The probe lives in the coroutine frame until the answer arrives, and its destructor then
// stops the loop on this thread. Each completed request overwrites the status, so a later refusal
// replaces an earlier grant.
QCoro::Task<bool> PulseMicrophoneAuthorization::request(core::CancellationToken token) {
    token.throwIfCancelled();
    auto probe = std::make_unique<Probe>();
    bool granted = false;
    if (probe->start(m_server))
        granted = co_await probe->answer.wait(token);
    m_status = granted ? Status::authorized : Status::denied;
    co_return granted;
}

// Example: "ubuntu:GNOME" splits into ubuntu and GNOME, and the first pass matches the GNOME row
// case-insensitively. If gnome-control-center is found, its full path with "sound" is returned.
// Otherwise the second pass tries pavucontrol, then gnome-control-center, then systemsettings. The
// KDE rows are only tried in the first pass, so systemsettings5 is never chosen outside KDE.
QStringList PulseMicrophoneAuthorization::settingsCommand(const QString& desktops) const {
    static const SettingsTool tools[] = {
        {{u"GNOME"_s, u"Unity"_s, u"Budgie"_s}, {u"gnome-control-center"_s, u"sound"_s}},
        {{u"KDE"_s}, {u"systemsettings"_s, u"kcm_pulseaudio"_s}},
        {{u"KDE"_s}, {u"systemsettings5"_s, u"kcm_pulseaudio"_s}},
        // pavucontrol's fourth tab lists the input devices.
        {{}, {u"pavucontrol"_s, u"-t"_s, u"4"_s}},
        {{}, {u"gnome-control-center"_s, u"sound"_s}},
        {{}, {u"systemsettings"_s, u"kcm_pulseaudio"_s}},
    };
    const QStringList current = desktops.split(u':', Qt::SkipEmptyParts);
    // Looks the program up in m_searchPath, or PATH when that list is empty. Returns its full path
    // with the remaining arguments, or empty when it is not found.
    auto installed = [this](const SettingsTool& tool) -> QStringList {
        const QString program = QStandardPaths::findExecutable(tool.command.first(), m_searchPath);
        if (program.isEmpty())
            return {};
        return QStringList{program} + tool.command.mid(1);
    };
    for (const SettingsTool& tool : tools) {
        const bool forThisDesktop = std::any_of(tool.desktops.cbegin(), tool.desktops.cend(), [&](const QString& d) {
            return current.contains(d, Qt::CaseInsensitive);
        });
        if (forThisDesktop) {
            if (QStringList command = installed(tool); !command.isEmpty())
                return command;
        }
    }
    // Second pass: only rows without desktops, in table order, so pavucontrol comes before the
    // generic desktop tools.
    for (const SettingsTool& tool : tools) {
        if (tool.desktops.isEmpty()) {
            if (QStringList command = installed(tool); !command.isEmpty())
                return command;
        }
    }
    return {};
}

// An unset XDG_CURRENT_DESKTOP gives no desktop names, so only the second pass can match. False
// means no tool was found or it could not be started; it is started detached, without a shell.
bool PulseMicrophoneAuthorization::openInputSettings() {
    const QStringList command = settingsCommand(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
    if (command.isEmpty())
        return false;
    return QProcess::startDetached(command.first(), command.mid(1));
}

} // namespace pelio::platform
