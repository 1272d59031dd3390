// Desktop updates: the release a test describes, offered to devices of its platform, and a
// loopback HTTPS file server that hosts a package for it.

#include <openssl/sha.h>

#include "controlpb/desktop_update.grpc.pb.h"
#include "fakedir/server.h"
#include "tests/support/controlserver/internal.h"

namespace movra::controlserver {

namespace {

// Answers both calls from the settings that tests store in Impl through SetRelease and
// SetNpcapDownload. They are read afresh under mu on each call, so a change takes effect from the
// next request.
class DesktopUpdateService final : public pb::DesktopUpdate::Service {
 public:
  explicit DesktopUpdateService(ControlServer::Impl* impl) : impl_(impl) {}

  grpc::Status GetUpdate(grpc::ServerContext* ctx, const pb::DesktopUpdateRequest* req,
                         pb::DesktopUpdateInfo* resp) override {
    return impl_->Serve(ctx, "GetUpdate", *req, [&] {
      std::lock_guard lock(impl_->mu);
      // This is a reference into Impl, not a copy, so the lock must be held until the last field
      // has been put into the response.
      const auto& r = impl_->release;
      // Only the platform the release was built for gets it, and never the version it runs.
      if (!r || req->os() != r->os || req->arch() != r->arch ||
          req->current_version() == r->version) {
        // An empty response with status OK means there is no update. Versions are compared for
        // equality only: with release 1.2.0, a device on 1.2.0 gets nothing, but one on 1.3.0 is
        // offered 1.2.0.
        return grpc::Status::OK;
      }
      resp->set_version(r->version);
      resp->set_download_url(r->download_url);
      resp->set_size(r->size);
      resp->set_sha256(std::string(r->sha256.begin(), r->sha256.end()));
      return grpc::Status::OK;
    });
  }

  grpc::Status GetNpcapDownload(grpc::ServerContext* ctx, const pb::NpcapDownloadRequest* req,
                                pb::NpcapDownloadInfo* resp) override {
    return impl_->Serve(ctx, "GetNpcapDownload", *req, [&] {
      std::lock_guard lock(impl_->mu);
      if (impl_->npcap_url.empty()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
      resp->set_download_url(impl_->npcap_url);
      return grpc::Status::OK;
    });
  }

 private:
  // Not owned; Impl must outlive the service.
  ControlServer::Impl* impl_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewDesktopUpdateService(ControlServer::Impl* impl) {
  return std::make_unique<DesktopUpdateService>(impl);
}

// Passing nullopt withdraws the offer.
void ControlServer::SetRelease(std::optional<Release> release) {
  std::lock_guard lock(impl_->mu);
  impl_->release = std::move(release);
}

// An empty URL makes GetNpcapDownload answer UNIMPLEMENTED again.
void ControlServer::SetNpcapDownload(std::string url) {
  std::lock_guard lock(impl_->mu);
  impl_->npcap_url = std::move(url);
}

// Hosts the package and offers it as the current release. SetRelease takes mu while file_mu is
// held here, so code that holds mu must not go on to take file_mu.
core::Result<Release> ControlServer::PublishRelease(std::string version, std::string file_name,
                                                    std::vector<uint8_t> package) {
  if (file_name.empty() || file_name.find('/') != std::string::npos) {
    return std::unexpected(core::Error::New("release: a bare file name is needed"));
  }
  std::lock_guard lock(impl_->file_mu);
  // The file server starts with the first package and is reused for later ones, so they share its
  // address and CA.
  if (!impl_->file_server) {
    auto server = fakedir::TestServer::Start();
    if (!server) return std::unexpected(server.error());
    impl_->file_server = std::move(*server);
  }
  Release r;
  r.version = std::move(version);
  r.download_url = impl_->file_server->URL() + "/" + file_name;
  r.size = static_cast<int64_t>(package.size());
  // SHA256 writes 32 bytes through a raw pointer, so the vector needs its full size beforehand.
  r.sha256.resize(SHA256_DIGEST_LENGTH);
  SHA256(package.data(), package.size(), r.sha256.data());
  std::string body(package.begin(), package.end());
  // The handler keeps its own copy of the body because it runs after this call has returned. The
  // route is added before SetRelease, so that a device never learns of a URL that is not served
  // yet.
  impl_->file_server->Route("GET", "/" + file_name, [body](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 200, .body = body, .content_type = "application/octet-stream"};
  });
  SetRelease(r);
  return r;
}

// Empty until PublishRelease has started the file server.
std::string ControlServer::ReleaseCAPem() const {
  std::lock_guard lock(impl_->file_mu);
  return impl_->file_server ? impl_->file_server->CACertPEM() : "";
}

}  // namespace movra::controlserver
