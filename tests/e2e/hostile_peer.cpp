// tarnwall-hostile-peer: tests/support/HostilePeer as a program, for the
// end-to-end test of the service against misbehaving servers.
//
//   tarnwall-hostile-peer --cert FILE --key FILE --port N --forward N
//                         --plan FILE --served FILE [--oversized BYTES]
//                         [--max-seconds N]
//
// Connections are forwarded to the --forward port unless a plan names their
// mode: the plan file holds mode names separated by white space; the peer
// takes them in (and removes the file), and the next connections get them in
// turn. Each connection appends one line to the served file as it ends:
//   <mode> <bytes sent> <client went first 0|1> <milliseconds> <request line>
// The program ends by itself after --max-seconds (default 900) or on SIGTERM.
//
// The scripted mode plays a server of its own: a payload key of its own for
// the key request, and for the block-list request a document encrypted with
// it whose JSON is broken after a string of --quoted-bytes characters, so
// that the JSON library's error message quotes that much server text.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/WireNames.h"
#include "tests/support/HostilePeer.h"
#include "tools/reference-server/PayloadCipher.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwall::test;
  PeerOptions options;
  std::string planFile, servedFile;
  long maxSeconds = 900;
  std::size_t quotedBytes = 1u << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--cert")
      options.certFile = value;
    else if (option == "--key")
      options.keyFile = value;
    else if (option == "--port")
      options.port = std::stoi(value);
    else if (option == "--forward")
      options.forwardPort = std::stoi(value);
    else if (option == "--plan")
      planFile = value;
    else if (option == "--served")
      servedFile = value;
    else if (option == "--oversized")
      options.oversizedBytes = std::stoull(value);
    else if (option == "--max-seconds")
      maxSeconds = std::stol(value);
    else if (option == "--quoted-bytes")
      quotedBytes = std::stoul(value);
    else {
      std::cerr << "tarnwall-hostile-peer: unknown option " << option << "\n";
      return 2;
    }
  }
  if (options.certFile.empty() || planFile.empty() || servedFile.empty()) {
    std::cerr << "usage: tarnwall-hostile-peer --cert F --key F --port N --forward N --plan F --served F\n";
    return 2;
  }
  const std::string key = tarnwall::refserver::NewPayloadKey();
  options.script = [&key, quotedBytes](const std::string& head) {
    const std::string target = head.substr(0, head.find("\r\n"));
    std::string body;
    if (target.find(tarnwall::wire::PayloadKeyPath()) != std::string::npos) {
      body = std::string("{\"") + tarnwall::wire::PayloadKeyMember() + "\":\"" + key + "\"}";
    } else if (target.find(tarnwall::wire::BlockListPath()) != std::string::npos) {
      // A string with a raw control character in it: the parse error names
      // the string read so far.
      const std::string document =
          std::string("{\"") + tarnwall::wire::AddListMember() + "\":\"" + std::string(quotedBytes, 'q') + "\x01\"}";
      body = tarnwall::refserver::EncryptPayload(document, key);
    } else {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  try {
    HostilePeer peer(options);
    std::mutex servedMutex;
    peer.OnServed([&](const ServedConnection& c) {
      std::lock_guard<std::mutex> lock(servedMutex);
      std::ofstream(servedFile, std::ios::app)
          << PeerModeName(c.mode) << ' ' << c.bytesSent << ' ' << (c.clientWentFirst ? 1 : 0) << ' '
          << c.duration.count() << ' ' << c.requestLine << '\n';
    });
    std::cerr << "tarnwall-hostile-peer: listening on 127.0.0.1:" << peer.Port() << "\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    while (!gStop && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream plan(planFile);
      if (!plan) continue;
      std::vector<PeerMode> modes;
      for (std::string word; plan >> word;) {
        const auto mode = PeerModeFromName(word);
        if (!mode) {
          std::cerr << "tarnwall-hostile-peer: unknown mode " << word << "\n";
          return 2;
        }
        modes.push_back(*mode);
      }
      std::filesystem::remove(planFile);
      peer.QueueModes(modes);
    }
  } catch (const std::exception& e) {
    std::cerr << "tarnwall-hostile-peer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
