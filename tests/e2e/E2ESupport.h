#pragma once
// Helpers of the end-to-end test: the demo scene of stand-ins (started with
// /usr/bin/python3, stopped by SIGTERM to its pid, which stops every party
// it started), the agents' control steps and captures, FFmpeg's decode of a
// clip frame, a picture comparison and the tone recorded from PulseAudio.
#include <QImage>
#include <QJsonObject>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

class Scene {
public:
    struct Computer {
        std::string name;
        std::string uuid;
        bool online = false;
        int control = 0;       // the agent's control port
        std::string capture;   // the agent's capture file (JSON lines)
        std::string path;      // "relay" or "quic"
    };

    // Starts tests/peers/demo_scene.py in `dir` (with the QUIC stand-ins
    // of this build and any further options of the scene) and waits for its
    // ready line.
    explicit Scene(const std::string& dir, const std::vector<std::string>& extraArgs = {});
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    bool Ready() const { return ready_; }
    std::string Output() const;
    // SSL_CERT_FILE and CURL_CA_BUNDLE name the scene's CA bundle.
    void TrustForThisProcess() const;
    // One control step to the computer's agent; its JSON answer (empty on
    // failure).
    QJsonObject Step(const Computer& c, const std::string& json) const;
    QJsonObject Media(const Computer& c) const { return Step(c, R"({"op": "media"})"); }
    // The pids of the scene's own children (stand-ins).
    std::vector<int> ChildPids() const { return childPids_; }
    void Stop();

    std::string account, password, lookupTemplate, lookupTemplateAlt, clip, caBundle;
    std::vector<Computer> computers;

private:
    std::string dir_;
    int pid_ = -1;
    bool ready_ = false;
    std::vector<int> childPids_;
};

// One turn of the event loop as the waits below serve it: events, then
// the objects deleted later.
void ServeEvents();
// Serves the event loop until `done` holds or `ms` pass; the final answer.
bool WaitFor(const std::function<bool()>& done, int ms);
void Pump(int ms);
// The end of the program's log (for failure messages).
std::string LogTail();
std::string LogText();
std::string TailOf(const std::string& path, size_t bytes = 4000);
std::vector<QJsonObject> CaptureLines(const std::string& path);
// The stream on which the agent answered the session's streamer request
// (the one its pictures and commands travel on); -1 before there is one.
int StreamerStream(const Scene::Computer& c);

// Frame `index` (0-based) of an H.264 clip as FFmpeg's own program decodes
// it and converts it to full-range RGB; a null image when that fails.
QImage ClipFrame(const std::string& clip, int index, const std::string& workDir);
// PSNR (dB) of the video area of `shown` (the frame fitted into the widget
// and centred, as a letterboxed view draws it) against `expected` scaled to
// that area. 0 when either is empty.
double VideoAreaPsnr(const QImage& shown, const QImage& expected);

// `ms` of the default sink's monitor (mono, 48 kHz, signed 16-bit) as
// recorded by parec.
std::vector<int16_t> RecordMonitor(const std::string& workDir, int ms);
struct ToneFinding {
    double hz = 0;     // the strongest frequency between 100 and 2000 Hz
    double level = 0;  // its amplitude (full scale 32767)
};
ToneFinding FindTone(const std::vector<int16_t>& pcm, int rate);

}  // namespace e2e
