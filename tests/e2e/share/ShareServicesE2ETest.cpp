// Rows of the service tables: what one client's requests make the runtime keep (trace packets,
// file transfers and listings, settings, variable lists), filled from one address while another
// is served.
#include "FileTransferClient.h"
#include "PlcShellClient.h"
#include "ShareHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora::test::share {
namespace {

// A client of the address, logged in; nothing (and a failure) when it got no channel.
std::optional<Client> ClientOf(ShareRuntime& runtime, const char* from) {
    std::optional<Client> client = OpenClient(runtime.onlinePort(), from);
    if (!client.has_value()) ADD_FAILURE() << from << " got no channel\n" << runtime.process().Output();
    return client;
}

// A name tag's content: its length with the terminator, then the text (the variable services).
Bytes Name(const std::string& name) {
    Bytes b(name.size() + 3, 0);
    b[0] = static_cast<RTS_UI8>(name.size() + 1);
    std::copy(name.begin(), name.end(), b.begin() + 2);
    return b;
}

// The refusal's line names the filler's address (the log is written by a task of its own: a
// hang guard, not a bound on its speed).
void ExpectRefusalNamesFiller(ShareRuntime& runtime, const std::string& refusal) {
    EXPECT_TRUE(runtime.process().WaitForOutput(refusal + " <peer>" + kFiller + "</peer>", 60000))
        << runtime.process().Output();
}

// Trace packets outlive their channel (a trace records while nobody is connected): the filler's
// share is bounded, and its packets' memory comes back when it deletes them.
TEST(ShareServices, TracePacketsOfOneAddressLeaveRoomForAnother) {
    RunRow("ShareServices.TracePacketsOfOneAddressLeaveRoomForAnother", [] {
        ShareRuntime runtime;
        std::optional<Client> filler, served;
        std::vector<RTS_UI32> packets;
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                bool refused = false;
                for (int i = 0; i < 2000 && !refused; ++i) {
                    // A packet of 100 000 samples, recording nothing yet.
                    const ServiceReply created = filler->service->Call(
                        15, 2, TagBuilder().Text(0x10, "Fill" + std::to_string(i)).U32(0x13, 1).U32(0x14, 100000).Build());
                    refused = created.Find(0x40) == nullptr;
                    if (!refused) packets.push_back(created.Find(0x40)->U32());
                }
                EXPECT_TRUE(refused) << packets.size() << " packets, no bound";
                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                const ServiceReply own =
                    served->service->Call(15, 2, TagBuilder().Text(0x10, "Served").U32(0x13, 1).U32(0x14, 1000).Build());
                EXPECT_NE(own.Find(0x40), nullptr) << kServed << " got no packet beside " << packets.size() << " of "
                                                   << kFiller;
                if (own.Find(0x40) != nullptr) packets.push_back(own.Find(0x40)->U32());
            },
            [&] {
                for (RTS_UI32 packet : packets) filler->service->Call(15, 3, TagBuilder().U32(0x40, packet).Build());
                filler.reset();
                served.reset();
            });
    });
}

// Transfers and listings are a channel's own: they end with it.
TEST(ShareServices, FileTransfersAndListingsOfOneAddressLeaveRoomForAnother) {
    RunRow("ShareServices.FileTransfersAndListingsOfOneAddressLeaveRoomForAnother", [] {
        ShareRuntime runtime;
        // A folder that takes more than one page to list, so that a listing stays open.
        std::filesystem::create_directories(runtime.process().File("many"));
        for (int i = 0; i < 1000; ++i) std::ofstream(runtime.process().File("many/f" + std::to_string(i) + ".txt")) << i;
        std::optional<Client> filler, served;
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                FileTransferClient files(*filler->service);
                int transfers = 0;
                for (int i = 0; i < 500; ++i) {
                    const StartReply started = files.StartDownload("fill" + std::to_string(i) + ".bin", 0, 1000000);
                    if (started.result != 0 || started.handle == kFileNoHandle) break;
                    ++transfers;
                }
                EXPECT_LT(transfers, 500) << "no bound on the transfers of one channel";
                // Listings: a channel keeps its last few open, the older ones close.
                for (int i = 0; i < 100; ++i) {
                    const ListPage page = files.List("many");
                    ASSERT_TRUE(page.handle.has_value()) << "a listing of 1000 files ends on its first page: "
                                                         << page.entries.size() << " entries, result " << page.result;
                }

                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                FileTransferClient own(*served->service);
                EXPECT_EQ(own.StartDownload("served.bin", 0, 4).result, 0)
                    << kServed << " could not transfer beside " << transfers << " transfers of " << kFiller;
                EXPECT_TRUE(own.List("many").handle.has_value()) << kServed << " could not list";
            },
            [&] {
                filler.reset();
                served.reset();
            });
    });
}

// Settings written online go into the configuration: a client names sections and keys, and what
// it may write is the classified keys of the runtime's own sections only, so no client makes new
// ones.
TEST(ShareServices, SettingsOfOneAddressMakeNoNewSections) {
    RunRow("ShareServices.SettingsOfOneAddressMakeNoNewSections", [] {
        ShareRuntime runtime;
        std::optional<Client> filler, served;
        WatchRow(
            runtime,
            [&] {
                const auto configSize = [&] {
                    return std::filesystem::file_size(runtime.process().File("VelmoraControl.cfg"));
                };
                const uintmax_t sizeBefore = configSize();
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                int written = 0;
                for (int i = 0; i < 200; ++i) {
                    const std::string section = "Fill" + std::to_string(i);
                    const ServiceReply text = filler->service->Call(
                        6, 4,
                        TagBuilder().Begin(0x81).Text(0x10, section).Text(0x11, "Key").Text(0x13, std::string(200, 'x')).End().Build());
                    const ServiceReply number = filler->service->Call(
                        6, 2, TagBuilder().Begin(0x81).Text(0x10, section).Text(0x11, "Number").U32(0x12, 1).End().Build());
                    if ((text.Find(1) != nullptr && text.Find(1)->U16() == 0) ||
                        (number.Find(1) != nullptr && number.Find(1)->U16() == 0)) {
                        ++written;
                    }
                }
                EXPECT_EQ(written, 0) << "sections that no component reads were written online";
                EXPECT_LT(configSize(), sizeBefore + 4096);
                ExpectRefusalNamesFiller(runtime, "Settings service: a write of");
                // Keys made up under a runtime section's pattern (SECURITY.<any>) are read by no one
                // either: they stop at the bound of what clients may add.
                int added = 0;
                for (int i = 0; i < 400; ++i) {
                    const ServiceReply key = filler->service->Call(
                        6, 4,
                        TagBuilder().Begin(0x81).Text(0x10, "CmpBlkDrvTcp").Text(0x11, "SECURITY.Fill" + std::to_string(i))
                            .Text(0x13, std::string(200, 'x')).End().Build());
                    if (key.Find(1) != nullptr && key.Find(1)->U16() == 0) ++added;
                }
                EXPECT_LT(added, 400) << "every made-up key was written";
                EXPECT_LT(configSize(), sizeBefore + 80 * 1024);
                ExpectRefusalNamesFiller(runtime, "Settings service: a new key of");

                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                EXPECT_TRUE(served->service
                                ->Call(6, 3,
                                       TagBuilder().Begin(0x81).Text(0x10, "CmpBlkDrvTcp").Text(0x11, "ListenPort").End().Build())
                                .received);
            },
            [&] {
                filler.reset();
                served.reset();
            });
    });
}

// Variable lists are a channel's own; a list's expected count is a hint.
TEST(ShareServices, VariableListsOfOneAddressLeaveRoomForAnother) {
    RunRow("ShareServices.VariableListsOfOneAddressLeaveRoomForAnother", [] {
        ShareRuntime runtime({}, {"E2EFakeSymbols"});
        std::optional<Client> filler, served;
        const Bytes known = TagBuilder().U32(19, 0x8).U32(24, 1).Data(25, Name("App1.Prg.udiCounter"), 2).Build();
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                // Lists that expect 3 000 000 variables and name one nobody has, then lists of one
                // known variable, until the runtime refuses.
                for (int i = 0; i < 4; ++i) {
                    filler->service->Call(
                        9, 1, TagBuilder().U32(19, 0x8).U32(24, 3000000).Data(25, Name("App1.Prg.nobody"), 2).Build());
                }
                int lists = 0;
                for (int i = 0; i < 2000; ++i) {
                    const ServiceReply created = filler->service->Call(9, 1, known);
                    if (created.tags.empty() || created.tags[0].id != 16) break;
                    ++lists;
                }
                EXPECT_LT(lists, 2000) << "no bound on the lists of one channel";

                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                const ServiceReply own = served->service->Call(9, 1, known);
                EXPECT_TRUE(!own.tags.empty() && own.tags[0].id == 16) << kServed << " got no list";
            },
            [&] {
                filler.reset();
                served.reset();
            });
    });
}

// The image pool's contents are written into a new file for every caller that asks, and a file
// stays until it is read back or is old; the files are bounded for all callers together, and one
// host gets every name but one.
TEST(ShareServices, ImagePoolFilesOfOneAddressLeaveOneToAnother) {
    RunRow("ShareServices.ImagePoolFilesOfOneAddressLeaveOneToAnother", [] {
        ShareRuntime runtime;
        std::optional<Client> filler, served;
        const auto write = [](Client& client) {
            const ServiceReply reply = client.service->Call(4, 7, TagBuilder().Data(7, {}).Build());
            const Tag* answer = reply.Find(7);
            return answer != nullptr ? static_cast<int64_t>(answer->U32()) : -1;
        };
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                int written = 0;
                for (; written < 300; ++written) {
                    if (write(*filler) != 0) break;
                }
                EXPECT_LT(written, 300) << "no bound on the content files";
                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                EXPECT_EQ(write(*served), 0) << kServed << " got no content file beside " << written << " of "
                                             << kFiller;
                ExpectRefusalNamesFiller(runtime, "Image pool contents not written for");
            },
            [&] {
                filler.reset();
                served.reset();
            });
    });
}

// Applications a client creates outlive its channel: the clients' share is counted by host, a
// refusal names the address, and their memory comes back when they are deleted.
TEST(ShareServices, ApplicationsOfOneAddressLeaveRoomForAnother) {
    RunRow("ShareServices.ApplicationsOfOneAddressLeaveRoomForAnother", [] {
        constexpr int kMax = 16;
        ShareRuntime runtime({{"CmpApp", "MaxOnlineApplications", std::to_string(kMax)}});
        std::optional<Client> filler, served;
        std::vector<std::string> made;
        const auto create = [](Client& client, const std::string& name) {
            const ServiceReply reply = client.service->Call(2, 3, TagBuilder().Begin(0x81).Text(0x10, name).End().Build());
            const Tag* result = reply.Find(1);
            return result != nullptr ? static_cast<int>(result->U16()) : -1;
        };
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                int refusal = 0;
                for (int i = 0; i < 300 && refusal == 0; ++i) {
                    const std::string name = "Fill" + std::to_string(i);
                    refusal = create(*filler, name);
                    if (refusal == 0) made.push_back(name);
                }
                ASSERT_NE(refusal, 0) << made.size() << " applications of one client, no bound";
                EXPECT_EQ(made.size(), static_cast<size_t>(kMax - 1)) << "one host gets all but one";
                // A name it holds is replaced, not added to the count.
                EXPECT_EQ(create(*filler, made.front()), 0);
                ExpectRefusalNamesFiller(runtime, "Application not created for");

                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                EXPECT_EQ(create(*served, "Served"), 0) << kServed << " got no application beside " << made.size()
                                                        << " of " << kFiller;
                made.push_back("Served");
                // Now every one is taken, for either address.
                EXPECT_EQ(create(*served, "Served2"), refusal);
            },
            [&] {
                for (const std::string& name : made) {
                    const ServiceReply deleted =
                        filler->service->Call(2, 4, TagBuilder().Begin(0x81).Text(0x10, name).End().Build());
                    const Tag* answer = deleted.Find(0x81);
                    const Tag* result = answer != nullptr ? answer->Find(1) : nullptr;
                    EXPECT_TRUE(result != nullptr && result->U16() == 0) << name << " not deleted";
                }
                // What was deleted makes room again.
                EXPECT_EQ(create(*filler, "Again"), 0);
                filler->service->Call(2, 4, TagBuilder().Begin(0x81).Text(0x10, "Again").End().Build());
                filler.reset();
                served.reset();
            });
    });
}

// Every login to an application adds a session that stays until its logout or the channel's
// close: a channel holds a few at most, and another address logs in beside them.
TEST(ShareServices, ApplicationSessionsOfOneChannelLeaveRoomForAnother) {
    RunRow("ShareServices.ApplicationSessionsOfOneChannelLeaveRoomForAnother", [] {
        ShareRuntime runtime;
        std::optional<Client> filler, served;
        const auto login = [](Client& client) {
            const ServiceReply reply = client.service->Call(2, 1, TagBuilder().Text(1, "Shared").Build());
            const Tag* answer = reply.Find(0x81);
            const Tag* result = answer != nullptr ? answer->Find(0x10) : nullptr;
            return result != nullptr ? static_cast<int>(result->U16()) : -1;
        };
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                const ServiceReply created =
                    filler->service->Call(2, 3, TagBuilder().Begin(0x81).Text(0x10, "Shared").End().Build());
                ASSERT_EQ(created.content, TagBuilder().U16(1, 0).Build()) << runtime.process().Output();
                int sessions = 0;
                for (; sessions < 2000; ++sessions) {
                    if (login(*filler) != 0) break;
                }
                EXPECT_LT(sessions, 2000) << "no bound on the application sessions of one channel";
                ExpectRefusalNamesFiller(runtime, "Application login refused for");

                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                EXPECT_EQ(login(*served), 0) << kServed << " could not log in beside " << sessions << " sessions of "
                                             << kFiller;
            },
            [&] {
                served->service->Call(2, 4, TagBuilder().Begin(0x81).Text(0x10, "Shared").End().Build());
                filler.reset();
                served.reset();
            });
    });
}

// A shell command line's output stays with its channel until its last page is read or the channel
// closes: the filler's channels each leave a long output unread, and another address still runs
// its command to the end.
TEST(ShareServices, ShellOutputsOfOneAddressLeaveTheShellToAnother) {
    RunRow("ShareServices.ShellOutputsOfOneAddressLeaveTheShellToAnother", [] {
        ShareRuntime runtime;
        std::vector<Client> filler;
        std::optional<Client> served;
        WatchRow(
            runtime,
            [&] {
                // As many channels as the address gets, each with the first page of the command
                // list read and the rest left.
                for (int i = 0; i < 8; ++i) {
                    std::optional<Client> c = OpenClient(runtime.onlinePort(), kFiller);
                    if (!c.has_value()) break;
                    filler.push_back(std::move(*c));
                    const ShellPage page = PlcShellClient(*filler.back().service).Page("?");
                    ASSERT_TRUE(page.received && page.wellFormed) << runtime.process().Output();
                }
                ASSERT_FALSE(filler.empty());
                EXPECT_LT(filler.size(), 8u) << "no bound on the channels of one address";

                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                bool complete = false;
                RTS_UI32 pages = 0;
                const std::string text = PlcShellClient(*served->service).All("?", "", &pages, &complete);
                EXPECT_TRUE(complete && !text.empty()) << kServed << " got no whole output beside " << filler.size()
                                                       << " channels of " << kFiller << ": " << pages << " pages\n"
                                                       << text.substr(0, 400);
            },
            [&] {
                filler.clear();
                served.reset();
            });
    });
}

// A certificate job's record stays until its final status is read once or its channel closes:
// a client that starts jobs and never reads how they ended keeps their records. The records are
// few for the whole device, so one address keeps some back for addresses that hold none.
TEST(ShareServices, CertificateJobsOfOneAddressLeaveRoomForAnother) {
    RunRow("ShareServices.CertificateJobsOfOneAddressLeaveRoomForAnother", [] {
        ShareRuntime runtime;
        std::optional<Client> filler, served;
        RTS_UI32 application = 0;
        // A new job for the application: its id, or nothing with the answer's result. While a job of
        // the application still runs the answer is "pending" without an id: asked again.
        const auto start = [&](Client& client, RTS_UI16* pResult) -> std::optional<RTS_UI32> {
            const Clock::time_point guard = Clock::now() + std::chrono::seconds(60);
            while (true) {
                const ServiceReply reply =
                    client.service->Call(34, 7, TagBuilder().U32(3, application).Build());
                const Tag* result = reply.Find(kTagResult);
                *pResult = result != nullptr ? result->U16() : 0xFFFF;
                if (reply.Find(27) != nullptr) return reply.Find(27)->U32();
                if (*pResult != ERR_PENDING || Clock::now() > guard) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                // The first certificate application of the device.
                const ServiceReply uses = filler->service->Call(34, 6);
                const Tag* first = nullptr;
                for (const Tag& t : uses.tags) {
                    if (first == nullptr && t.id == 0x81 && t.Find(3) != nullptr) first = &t;
                }
                ASSERT_NE(first, nullptr) << "no certificate application\n" << runtime.process().Output();
                application = first->Find(3)->U32();

                int jobs = 0;
                RTS_UI16 refusal = ERR_OK;
                for (; jobs < 40; ++jobs) {
                    if (!start(*filler, &refusal).has_value()) break;
                }
                EXPECT_LT(jobs, 40) << "no bound on the jobs of one channel";
                std::printf("[ jobs     ] %s started %d jobs, then refused (%u)\n", kFiller, jobs, refusal);
                EXPECT_EQ(refusal, ERR_FAILED) << "the refusal of a full table";

                served = ClientOf(runtime, kServed);
                ASSERT_TRUE(served.has_value());
                RTS_UI16 result = ERR_OK;
                const std::optional<RTS_UI32> own = start(*served, &result);
                ASSERT_TRUE(own.has_value()) << kServed << " started no job beside " << jobs << " of " << kFiller
                                             << ": result " << result;
                // It ends, and its end is read once.
                const Clock::time_point guard = Clock::now() + std::chrono::seconds(60);
                RTS_UI16 status = ERR_PENDING;
                while (status == ERR_PENDING && Clock::now() < guard) {
                    const ServiceReply reply = served->service->Call(34, 9, TagBuilder().U32(27, *own).U32(28, 7).Build());
                    status = reply.Find(kTagResult) != nullptr ? reply.Find(kTagResult)->U16() : 0xFFFF;
                    if (status == ERR_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                EXPECT_EQ(status, ERR_OK);
                // Asked after the served address's job: the filler's channel stays open meanwhile.
                ExpectRefusalNamesFiller(runtime, "Certificate job refused for");
            },
            [&] {
                filler.reset();
                served.reset();
            });
    });
}

// Files of a folder of the runtime's store.
size_t FilesIn(ShareRuntime& runtime, const std::string& folder) {
    const std::filesystem::path path = runtime.process().File(folder);
    if (!std::filesystem::is_directory(path)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
}

// Each self-signed creation (the service's 34/7 and the shell's cert-genselfsigned) makes a new
// own certificate and key for a certificate application: the new one takes the place of the old
// one of its use, so the own store stays one pair per application however often a client asks.
TEST(ShareServices, OwnCertificatesStayOnePairForEachUse) {
    RunRow("ShareServices.OwnCertificatesStayOnePairForEachUse", [] {
        ShareRuntime runtime;
        std::optional<Client> filler;
        std::vector<RTS_UI32> applications;
        // A job for the application, its end read; asked again while the application's job (also
        // the shell's) still runs.
        const auto create = [&](RTS_UI32 application) {
            const Clock::time_point guard = Clock::now() + std::chrono::seconds(60);
            std::optional<RTS_UI32> job;
            while (!job.has_value() && Clock::now() < guard) {
                const ServiceReply reply = filler->service->Call(34, 7, TagBuilder().U32(3, application).Build());
                if (reply.Find(27) != nullptr) job = reply.Find(27)->U32();
                else std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(job.has_value()) << "no job for application " << application;
            RTS_UI16 status = ERR_PENDING;
            while (status == ERR_PENDING && Clock::now() < guard) {
                const ServiceReply reply = filler->service->Call(34, 9, TagBuilder().U32(27, *job).U32(28, 7).Build());
                status = reply.Find(kTagResult) != nullptr ? reply.Find(kTagResult)->U16() : 0xFFFF;
                if (status == ERR_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(status, ERR_OK) << "application " << application;
        };
        WatchRow(
            runtime,
            [&] {
                filler = ClientOf(runtime, kFiller);
                ASSERT_TRUE(filler.has_value());
                for (const Tag& t : filler->service->Call(34, 6).tags) {
                    if (t.id == 0x81 && t.Find(3) != nullptr) applications.push_back(t.Find(3)->U32());
                }
                ASSERT_FALSE(applications.empty()) << runtime.process().Output();
                PlcShellClient shell(*filler->service);
                for (int round = 0; round < 4; ++round) {
                    for (RTS_UI32 application : applications) {
                        create(application);
                        shell.All("cert-genselfsigned", std::to_string(application));
                    }
                }
                // The shell's last jobs end before the count: a job of the service waits for them.
                for (RTS_UI32 application : applications) create(application);
                const size_t certificates = FilesIn(runtime, ".pki/own/cert"), keys = FilesIn(runtime, ".pki/own/key");
                std::printf("[ own      ] %zu applications, after %zu creations: %zu certificates, %zu keys\n",
                            applications.size(), applications.size() * 9, certificates, keys);
                EXPECT_LE(certificates, applications.size());
                EXPECT_LE(keys, applications.size());
            },
            [&] { filler.reset(); });
    });
}

// A generation of Diffie-Hellman parameters holds the certificate worker for minutes or hours and
// replaces the parameter file when it ends: one is under way at a time, however often a client asks;
// asked again and again it would queue jobs without end.
TEST(ShareServices, ParameterGenerationsOfOneAddressRunOneAtATime) {
    ShareRuntime runtime;
    std::string error;
    ASSERT_TRUE(runtime.Start(&error)) << error;
    std::optional<Client> filler = ClientOf(runtime, kFiller);
    ASSERT_TRUE(filler.has_value());
    PlcShellClient shell(*filler->service);
    int started = 0;
    for (int i = 0; i < 10; ++i) {
        // Parameters this long take far longer than the test: the first is still under way.
        const std::string text = shell.All("cert-gendhparams", "8192");
        if (text.rfind("Generation of the parameter started.", 0) == 0) ++started;
    }
    EXPECT_EQ(started, 1) << "generations queued one behind the other";
    EXPECT_NE(shell.All("cert-gendhparams", "8192").find("runs already"), std::string::npos);
    filler.reset();
    runtime.Stop();
}

}  // namespace
}  // namespace velmora::test::share
