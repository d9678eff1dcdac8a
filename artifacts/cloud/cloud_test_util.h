// The fixture of the cloud-service tests: a sandbox, the local cloud peer
// (testing/cloud_peer.h) set as the cloud services origin and the telemetry
// service, and the applied-policy identity (cluster id, agent id) that the
// requests carry. TearDown puts every process-wide setting back.
#pragma once

#include <string>

#include "artifacts/cloud/cloud_endpoints.h"
#include "foundation/http/tls_config.h"
#include "platform/install_layout.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/sections/operation/qa_section.h"
#include "policy/settings/process_identity.h"
#include "testing/cloud_peer.h"
#include "testing/sandbox_fixture.h"
#include "testing/test_certificates.h"

namespace tktest {

class CloudFixture : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    InstallLib::InitializeInstallConfiguration();
    ASSERT_TRUE(peer_.ok()) << peer_.server().error();
    CloudEndpoints::SetOrigin(peer_.BaseUrl());
    CloudEndpoints::SetTelemetryOrigin(peer_.BaseUrl());
    SetIdentity("cluster-1", "agent-1");
    // The peer's certificate is trusted the way a QA run trusts its own
    // services: the QA certificates of the manifest API and telemetry.
    SetQaCertificates(TestCertificates::Get().ca.cert_pem);
  }
  void TearDown() override {
    SetQaCertificates("");
    CloudEndpoints::SetOrigin("");
    CloudEndpoints::SetTelemetryOrigin("");
    AppliedPolicyInfo::Set(AppliedPolicySnapshot{});
    ProcessIdentity::SetAgentId("");
    SandboxFixture::TearDown();
  }

  static void SetIdentity(const std::string& cluster, const std::string& agent) {
    AppliedPolicySnapshot applied;
    applied.clusterUuid = cluster;
    AppliedPolicyInfo::Set(applied);
    ProcessIdentity::SetAgentId(agent);
  }

  static void SetQaCertificates(const std::string& pem) {
    QA::QaState& qa = QA::Published();
    std::unique_lock hold(qa.endpoint_lock);
    qa.stagedArtifactsRolloutApiTlsCertificate = pem;
    qa.telemetryTlsCertificate = pem;
  }

  // TLS settings that trust the peer's certificate.
  static TlsConfig PeerTls() {
    TlsConfig tls;
    (void)TlsConfig::AppendConfiguredCaCertificate(tls, TestCertificates::Get().ca.cert_pem);
    return tls;
  }

  CloudPeer peer_;
};

}  // namespace tktest
