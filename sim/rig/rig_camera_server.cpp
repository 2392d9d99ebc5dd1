#include "sim/rig/rig_camera_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "sim/rig/rig.h"

namespace nsc::sim {
namespace {

// The frame rates the camera runs at; a scenario may ask for any positive
// rate, as the rig's virtual camera takes it.
constexpr double kMinFps = 1.0;
constexpr double kMaxFps = 120.0;
// The role every authenticated client gets; the factory grants it access.
constexpr char kViewerRole[] = "viewer";
// How often run() looks at its stop flag.
constexpr guint kStopPollMs = 20;
// Bound on the main-context iterations that let the closed clients' last
// events run during stop().
constexpr int kStopIterations = 1000;

// What every pipeline's feed shares: the rig and how it is watched. Held by
// the server and by each feed, so that a pipeline still winding down never
// paints a world that is gone.
struct Shared {
  std::unique_ptr<SimulatedRig> rig;  // its view is the one shown
  double extraSeconds = 0.0;
  double fps = 30.0;
  int width = 0;
  int height = 0;
  std::atomic<std::int64_t> frameIndex{0};

  std::mutex mutex;
  std::condition_variable wake;  // stop wakes a feed waiting for its frame
  bool stopping = false;         // guarded by mutex
};

// One pipeline's appsrc feed: when its next frame is due, and the picture
// it paints into.
struct Feed {
  explicit Feed(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  std::shared_ptr<Shared> shared;
  double nextDue = -1.0;  // seconds on the rig's clock; < 0: at once
  nscwin::BgraFrame frame;
};

// appsrc asks for the next frame (on its streaming thread): wait until it is
// due on the rig's clock, paint it at that moment and push it; appsrc
// stamps it with the pipeline's running time as it arrives (do-timestamp).
void needData(GstElement* appsrc, guint /*length*/, gpointer user) {
  Feed& feed = *static_cast<Feed*>(user);
  Shared& s = *feed.shared;
  const double period = 1.0 / s.fps;
  double due = feed.nextDue;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    const double now = s.rig->now();
    if (due < 0) due = now;
    s.wake.wait_for(lock, std::chrono::duration<double>(due - now),
                    [&s] { return s.stopping; });
    if (s.stopping) {
      lock.unlock();
      gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
      return;
    }
  }
  const double t = s.rig->now();
  // A feed that fell more than a frame behind (a slow render, a loaded
  // machine) starts its schedule again from now instead of rushing.
  feed.nextDue = due + period < t - period ? t : due + period;

  nscwin::BgraFrame& frame = feed.frame;
  if (frame.pixels.empty()) {
    frame.width = s.width;
    frame.height = s.height;
    frame.stride = 4 * s.width;
    frame.pixels.assign(static_cast<std::size_t>(frame.stride) * s.height, 0);
  }
  s.rig->world().render(s.rig->view(), s.frameIndex.fetch_add(1),
                        t - s.extraSeconds, &frame);
  GstBuffer* buffer =
      gst_buffer_new_allocate(nullptr, frame.pixels.size(), nullptr);
  gst_buffer_fill(buffer, 0, frame.pixels.data(), frame.pixels.size());
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);  // takes the buffer
}

// A new pipeline was built for the stream: give its appsrc a feed.
void mediaConfigure(GstRTSPMediaFactory* /*factory*/, GstRTSPMedia* media,
                    gpointer user) {
  const auto& shared = *static_cast<std::shared_ptr<Shared>*>(user);
  GstElement* element = gst_rtsp_media_get_element(media);
  GstElement* appsrc = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
  if (appsrc != nullptr) {
    auto* feed = new Feed(shared);
    g_object_set_data_full(G_OBJECT(appsrc), "nsc-feed", feed,
                           [](gpointer p) { delete static_cast<Feed*>(p); });
    g_signal_connect(appsrc, "need-data", G_CALLBACK(needData), feed);
    gst_object_unref(appsrc);
  }
  gst_object_unref(element);
}

// The pipeline of one stream (see the header).
std::string launchLine(const Shared& s) {
  gint num = 0;
  gint den = 1;
  gst_util_double_to_fraction(s.fps, &num, &den);
  const int keyInterval = std::max(1, static_cast<int>(std::lround(s.fps)));
  return "( appsrc name=src is-live=true format=time do-timestamp=true "
         "block=false caps=video/x-raw,format=BGRx,width=" +
         std::to_string(s.width) + ",height=" + std::to_string(s.height) +
         ",framerate=" + std::to_string(num) + "/" + std::to_string(den) +
         " ! videoconvert ! video/x-raw,format=I420"
         " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" +
         std::to_string(keyInterval) +
         " pass=qual quantizer=20"
         " ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

// gst-rtsp-server's own way to map a request URI to a media path.
gchar* (*serverMakePath)(GstRTSPClient*, const GstRTSPUrl*) = nullptr;

// The media path of a request. gst-rtsp-server takes PLAY, PAUSE,
// TEARDOWN and the parameter requests only on the stream's aggregate URL
// ("/rig") and answers 460 to the track's URL ("/rig/stream=0"), where many
// network cameras take both and clients send them there: for those
// methods the track's part is dropped. SETUP keeps it: it names the track.
gchar* makePathFromUri(GstRTSPClient* client, const GstRTSPUrl* uri) {
  gchar* path = serverMakePath(client, uri);
  GstRTSPContext* ctx = gst_rtsp_context_get_current();
  GstRTSPMethod method = GST_RTSP_INVALID;
  const gchar* requestUri = nullptr;
  GstRTSPVersion version = GST_RTSP_VERSION_INVALID;
  if (path == nullptr || ctx == nullptr || ctx->request == nullptr ||
      gst_rtsp_message_parse_request(ctx->request, &method, &requestUri,
                                     &version) != GST_RTSP_OK) {
    return path;
  }
  constexpr int kAggregateMethods = GST_RTSP_PLAY | GST_RTSP_PAUSE |
                                    GST_RTSP_TEARDOWN | GST_RTSP_GET_PARAMETER |
                                    GST_RTSP_SET_PARAMETER;
  if ((method & kAggregateMethods) == 0) return path;
  gchar* slash = std::strrchr(path, '/');
  if (slash != nullptr && slash != path &&
      std::strncmp(slash + 1, "stream=", 7) == 0) {
    *slash = '\0';
  }
  return path;
}

// Installs makePathFromUri for every client of this process, once.
void acceptTrackUrls() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* klass = static_cast<GstRTSPClientClass*>(
        g_type_class_ref(GST_TYPE_RTSP_CLIENT));
    serverMakePath = klass->make_path_from_uri;
    klass->make_path_from_uri = makePathFromUri;
  });
}

GstRTSPFilterResult removeClient(GstRTSPServer*, GstRTSPClient*, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}

}  // namespace

struct RigCameraServer::Impl {
  std::shared_ptr<Shared> shared;
  GstRTSPServer* server = nullptr;
  guint sourceId = 0;
  RigCameraReady ready;
};

RigCameraServer::RigCameraServer() : impl_(std::make_unique<Impl>()) {}

RigCameraServer::~RigCameraServer() { stop(); }

bool RigCameraServer::start(const Scenario& scenario,
                            const RigCameraOptions& options,
                            std::string* error) {
  auto fail = [this, error](std::string message) {
    stop();
    if (error) *error = std::move(message);
    return false;
  };
  if (impl_->shared) return fail("already serving");
  if (options.view < 0 ||
      static_cast<std::size_t>(options.view) >= scenario.views.size()) {
    return fail("view " + std::to_string(options.view) +
                " is not in the scenario (it has " +
                std::to_string(scenario.views.size()) + ")");
  }
  auto shared = std::make_shared<Shared>();
  shared->rig = std::make_unique<SimulatedRig>(scenario);
  shared->rig->setView(options.view);
  shared->extraSeconds = options.extraLatencyMs / 1000.0;
  shared->fps = std::clamp(scenario.camera.fps, kMinFps, kMaxFps);
  shared->width = scenario.camera.width;
  shared->height = scenario.camera.height;
  impl_->shared = shared;
  std::string why;
  if (!shared->rig->start(&why)) {
    return fail("could not start the rig's controller: " + why);
  }

  acceptTrackUrls();
  impl_->server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(impl_->server, "127.0.0.1");
  gst_rtsp_server_set_service(impl_->server,
                              std::to_string(options.port).c_str());
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launchLine(*shared).c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect_data(
      factory, "media-configure", G_CALLBACK(mediaConfigure),
      new std::shared_ptr<Shared>(shared),
      [](gpointer p, GClosure*) {
        delete static_cast<std::shared_ptr<Shared>*>(p);
      },
      GConnectFlags{});

  if (options.auth != RigCameraAuth::kNone) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token = gst_rtsp_token_new(
        GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
    if (options.auth == RigCameraAuth::kBasic) {
      gchar* basic = gst_rtsp_auth_make_basic(options.user.c_str(),
                                              options.password.c_str());
      gst_rtsp_auth_add_basic(auth, basic, token);
      g_free(basic);
    } else {
      gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
      gst_rtsp_auth_add_digest(auth, options.user.c_str(),
                               options.password.c_str(), token);
    }
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(impl_->server, auth);
    g_object_unref(auth);
    // Without a role that may open and build the stream, an authenticated
    // client would still be refused.
    gst_rtsp_media_factory_add_role(
        factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
        G_TYPE_BOOLEAN, TRUE, nullptr);
  }

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl_->server);
  gst_rtsp_mount_points_add_factory(mounts, options.path.c_str(), factory);
  g_object_unref(mounts);

  impl_->sourceId = gst_rtsp_server_attach(impl_->server, nullptr);
  if (impl_->sourceId == 0) {
    return fail("could not listen for RTSP on 127.0.0.1:" +
                std::to_string(options.port));
  }
  impl_->ready.controllerHost = shared->rig->host();
  impl_->ready.url =
      "rtsp://127.0.0.1:" +
      std::to_string(gst_rtsp_server_get_bound_port(impl_->server)) +
      options.path;
  return true;
}

RigCameraReady RigCameraServer::ready() const { return impl_->ready; }

bool RigCameraServer::setView(int view) {
  const std::shared_ptr<Shared>& shared = impl_->shared;
  if (!shared || view < 0 ||
      static_cast<std::size_t>(view) >= shared->rig->scenario().views.size()) {
    return false;
  }
  shared->rig->setView(view);
  return true;
}

void RigCameraServer::run(const std::function<bool()>& poll) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Watch {
    const std::function<bool()>* poll;
    GMainLoop* loop;
  } watch{&poll, loop};
  const guint timer = g_timeout_add(
      kStopPollMs,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        if ((*w->poll)()) return G_SOURCE_CONTINUE;
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
      },
      &watch);
  if (poll()) g_main_loop_run(loop);
  // The timer removed itself when it quit the loop; otherwise remove it.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, timer)) {
    g_source_destroy(source);
  }
  g_main_loop_unref(loop);
}

void RigCameraServer::stop() {
  if (impl_->shared) {
    {
      std::lock_guard<std::mutex> lock(impl_->shared->mutex);
      impl_->shared->stopping = true;
    }
    impl_->shared->wake.notify_all();
  }
  if (impl_->server != nullptr) {
    gst_rtsp_server_client_filter(impl_->server, removeClient, nullptr);
    for (int i = 0;
         i < kStopIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (impl_->sourceId != 0) g_source_remove(impl_->sourceId);
    impl_->sourceId = 0;
    g_object_unref(impl_->server);
    impl_->server = nullptr;
    // Waits for the pipelines' tasks to end.
    gst_rtsp_thread_pool_cleanup();
  }
  if (impl_->shared) {
    impl_->shared->rig->stop();
    impl_->shared.reset();
  }
}

}  // namespace nsc::sim
