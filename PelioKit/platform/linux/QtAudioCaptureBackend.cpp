/*
 * Records the default input through Qt Multimedia and a chosen device through a pinned PulseAudio
 * stream, and turns float frames into 16-bit mono at another rate with libsoxr. The default input
 * runs a QAudioSource on a thread of its own. There the reader collects bytes in a shared buffer
 * and hands the tap whole buffers of the requested frame count. hasDevice looks a device up among
 * Qt's inputs by id, while startDevice passes that id to PulseSourceCapture as the source name.
 * SoxrConverter averages the channels into mono before resampling.
 */
#include "QtAudioCaptureBackend.h"

#include "PulseSourceCapture.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QMediaDevices>
#include <QThread>

#include <soxr.h>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace pelio::platform {

// --- conversion -------------------------------------------------------------------------------------

SoxrConverter::SoxrConverter(AudioStreamFormat from, double targetRate) : m_channels(from.channelCount) {
    // An invalid format leaves m_soxr null, and convert then returns -1.
    if (!from.isValid())
        return;
    // Interleaved float in, interleaved int16 out, at medium quality; the resampler has one
    // channel because convert downmixes first.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_error_t error = nullptr;
    // When creation fails the error is set and m_soxr stays null.
    soxr_t soxr = soxr_create(from.sampleRate, targetRate, 1, &error, &io, &quality, nullptr);
    if (!error)
        m_soxr = soxr;
}

SoxrConverter::~SoxrConverter() {
    if (m_soxr)
        soxr_delete(static_cast<soxr_t>(m_soxr));
}

// Returns the number of frames written to out, or -1 with no resampler, no input, no room or a
// soxr error. Example: two stereo frames {0.2, 0.4, -0.6, 0.0} average to {0.3, -0.3} before
// resampling. soxr keeps state between calls, so produced can be fewer than frames times the rate
// ratio.
qsizetype SoxrConverter::convert(const float* interleaved, qsizetype frames, qint16* out, qsizetype capacity) {
    if (!m_soxr || frames <= 0 || capacity <= 0)
        return -1;
    m_mono.resize(static_cast<std::size_t>(frames));
    for (qsizetype i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < m_channels; ++c)
            sum += interleaved[i * m_channels + c];
        m_mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(m_channels);
    }
    size_t consumed = 0, produced = 0;
    const soxr_error_t error =
        soxr_process(static_cast<soxr_t>(m_soxr), m_mono.data(), static_cast<size_t>(frames), &consumed, out,
                     static_cast<size_t>(capacity), &produced);
    if (error)
        return -1;
    return static_cast<qsizetype>(produced);
}

// --- capture ----------------------------------------------------------------------------------------

namespace {

// One QAudioSource living on its own thread. Creation and teardown happen on that thread, synchronously
// for the caller, so that no buffer is delivered once the capture object is gone.
class ThreadCapture final : public RunningCapture {
public:
    using Reader = std::function<void(QIODevice&)>;

    // Returns an error text when the source cannot start.
    QString start(const QAudioDevice& device, const QAudioFormat& format, qsizetype bufferBytes, Reader reader) {
        // The context object is moved onto the started thread, and the QAudioSource created in the
        // lambda is its child, so both live on the capture thread. BlockingQueuedConnection makes
        // the caller wait for the lambda, which keeps the references it captures (failure, device,
        // format, reader) valid.
        m_thread.setObjectName(u"Pelio.AudioService.Capture"_s);
        m_thread.start();
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QString failure;
        QMetaObject::invokeMethod(
            m_context,
            [&] {
                m_source = new QAudioSource(device, format, m_context);
                m_source->setBufferSize(bufferBytes);
                QIODevice* io = m_source->start();
                if (!io || m_source->error() != QAudio::NoError) {
                    failure = u"The audio input could not be started (error %1)"_s.arg(int(m_source->error()));
                    return;
                }
                // The context lives on the capture thread, so readyRead is handled there and the
                // reader is called on that thread each time data arrives.
                QObject::connect(io, &QIODevice::readyRead, m_context, [io, reader] { reader(*io); });
            },
            Qt::BlockingQueuedConnection);
        return failure;
    }

    // Stops the source and deletes the context, with the source as its child, on the capture
    // thread while the caller waits, then ends the thread. When start never ran, m_context is null
    // and only the thread is quit.
    ~ThreadCapture() override {
        if (m_context) {
            QMetaObject::invokeMethod(
                m_context,
                [this] {
                    if (m_source)
                        m_source->stop();
                    delete m_context;
                },
                Qt::BlockingQueuedConnection);
        }
        m_thread.quit();
        m_thread.wait();
    }

private:
    QThread m_thread;
    QObject* m_context = nullptr;
    QAudioSource* m_source = nullptr;
};

// Compares the UTF-8 bytes of uid with each QAudioDevice id; with no match the result is nullopt.
std::optional<QAudioDevice> inputWithId(const QString& uid) {
    const QByteArray id = uid.toUtf8();
    for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
        if (device.id() == id)
            return device;
    }
    return std::nullopt;
}

} // namespace

// A default AudioStreamFormat when there is no default input; otherwise the device's preferred
// rate and channel count.
AudioStreamFormat QtAudioCaptureBackend::defaultInputFormat() {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return {};
    const QAudioFormat preferred = device.preferredFormat();
    return {double(preferred.sampleRate()), preferred.channelCount()};
}

// Null when the resampler could not be built.
std::unique_ptr<SampleRateConverter> QtAudioCaptureBackend::createConverter(AudioStreamFormat from, double targetRate) {
    auto converter = std::make_unique<SoxrConverter>(from, targetRate);
    if (!converter->isValid())
        return nullptr;
    return converter;
}

// Throws std::runtime_error when there is no device or the format is invalid, and with Qt's error
// text when the source cannot start. Example: stereo with bufferFrames 1024 gives frameBytes 8 and
// a Qt buffer of 8192 bytes. A read of 10000 bytes then calls tap once with 1024 frames and keeps
// 1808 bytes for the next read.
std::unique_ptr<RunningCapture> QtAudioCaptureBackend::startDefaultInput(AudioStreamFormat format,
                                                                         qsizetype bufferFrames, FloatTap tap) {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull() || !format.isValid())
        throw std::runtime_error("There is no audio input");
    QAudioFormat floatFormat;
    floatFormat.setSampleRate(int(format.sampleRate));
    floatFormat.setChannelCount(format.channelCount);
    floatFormat.setSampleFormat(QAudioFormat::Float);
    const qsizetype frameBytes = qsizetype(sizeof(float)) * format.channelCount;
    // Shared into the reader, which runs on the capture thread after this function returns; a
    // partial buffer stays in it between reads.
    auto pending = std::make_shared<QByteArray>();
    auto capture = std::make_unique<ThreadCapture>();
    // Buffers of `bufferFrames` frames, as the tap asked for.
    const QString failure = capture->start(device, floatFormat, bufferFrames * frameBytes,
                                           [tap, pending, frameBytes, bufferFrames](QIODevice& io) {
                                               pending->append(io.readAll());
                                               const qsizetype bufferBytes = bufferFrames * frameBytes;
                                               while (pending->size() >= bufferBytes) {
                                                   // Called on the capture thread; the pointer stays
                                                   // valid only until the remove that follows.
                                                   tap(reinterpret_cast<const float*>(pending->constData()),
                                                       bufferFrames);
                                                   pending->remove(0, bufferBytes);
                                               }
                                           });
    if (!failure.isEmpty())
        throw std::runtime_error(failure.toStdString());
    return capture;
}

// Answers from Qt's list of inputs, while startDevice asks the PulseAudio server for the source by
// the same id.
bool QtAudioCaptureBackend::hasDevice(const QString& uid) { return inputWithId(uid).has_value(); }

std::variant<std::unique_ptr<RunningCapture>, AudioCaptureBackend::DeviceFailure>
QtAudioCaptureBackend::startDevice(const QString& uid, PcmDelivery delivery, DeviceLost lost) {
    // Qt's own stream would follow the server when it moves the recording to another source; the server's
    // stream pinned to the source is what keeps a recording on the microphone the user chose.
    auto capture = PulseSourceCapture::start(uid, std::move(delivery), std::move(lost));
    // Any start failure, including a server that cannot be reached or that refuses the stream
    // within its wait, is reported as cannotAccess.
    if (!capture)
        return DeviceFailure::cannotAccess;
    return capture;
}

} // namespace pelio::platform
