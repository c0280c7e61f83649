// Depotline: copies a message of a COM+ application's queue through files and back, through the message
// queue objects directly. "Read from Queue to File" takes the queue's first message and saves its body
// and extension in "body.dat" and "extension.dat"; "Write from file to Queue" sends a message built from
// the two files into the same queue five times.
#include "MSMQ.h"
#include "forms/forms.h"

using namespace trellis::forms;

namespace {

// Starts with a space because notFoundText() puts it straight after the path name.
const String kNotFoundTail =
    " queue does not exist.\r\n"
    "Note: if you are running on an Active-Directory enabled computer \r\n"
    "please see the source code for changes you must make. ";

// The names given here are the keys for the rest of the form: on() attaches the click handlers by
// "Read" and "Write", and ctl() finds the queue name box by "Text1". Rename a control only
// together with those calls.
const FormSpec kDepotlineFrm = {
    .name = "DepotlineFrm",
    .caption = "Quarrendon",
    .rect = {0, 0, 5385, 4245},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Read", .kind = ControlKind::CommandButton, .caption = "Read from Queue to File",
             .rect = {240, 240, 2295, 495}},
            {.name = "Write", .kind = ControlKind::CommandButton, .caption = "Write from file to Queue",
             .rect = {2760, 240, 2295, 495}},
            {.name = "Label1", .kind = ControlKind::Label, .caption = "COM+ Application Queue:",
             .rect = {240, 1005, 1935, 255}},
            {.name = "Text1", .kind = ControlKind::TextBox, .text = "Text1", .rect = {2160, 960, 2895, 285}},
            {.name = "Label2", .kind = ControlKind::Label,
             .caption = "This application demonstrates the interoperability between MSMQ and COM+ Queued "
                        "components.  This application reads the contents of the first message in the "
                        "specified Queue placing them into a binary file.  It then places five of these "
                        "messages into the same Queue.  If the message in question is a packaged Queued "
                        "Component method call, then running the associated COM+ Application will result in "
                        "five method calls instead of one.  Consult the example for details. ",
             .rect = {240, 1500, 4815, 1815},
             .font = Font{.name = "MS Sans Serif", .size = 8.25, .bold = true}},
        },
};

// An omitted optional argument, and a Long, as VARIANTs passed by value.
VARIANT missingArgument() {
    // Neither a missing argument nor a Long owns memory, so callers may drop the returned VARIANT
    // without VariantClear.
    VARIANT v;
    Variant::missing().toVARIANT(&v);
    return v;
}
VARIANT longArgument(int32_t n) {
    VARIANT v;
    Variant(n).toVARIANT(&v);
    return v;
}

// Both buttons work on shared state: qinfo_ holds the path name last set, and value_ carries one
// property at a time between a message and a file. A queue is opened by whatever path name was set
// before, so each handler calls setPathName() and then openQueue().
class DepotlineFrm : public Form {
public:
    DepotlineFrm() : Form(kDepotlineFrm) {
        on(Event::Load, [this] { Form_Load(); });
        on("Read", Event::Click, [this] { Read_Click(); });
        on("Write", Event::Click, [this] { Write_Click(); });
    }

private:
    void Form_Load() {
        // ChDir does not switch drives, so the drive is changed first. The data files are opened
        // by bare name and therefore land in the program's folder.
        ChDrive(App.Path());
        ChDir(App.Path());
        ctl("Text1").setText("PostmereApp (Quarren Dale Ch 10)");
    }

    // The queue information object, made at its first use and shared by both buttons.
    IMSMQQueueInfo2* queueInfo() {
        if (!qinfo_) qinfo_ = New<IMSMQQueueInfo2>(CLSID_MSMQQueueInfo);
        return qinfo_.get();
    }
    void setPathName(const String& path) {
        IMSMQQueueInfo2* info = queueInfo();
        BSTR text = path.toBstr();
        HRESULT hr = info->put_PathName(text);
        // Freed before the check, because check() throws on failure and the string would then
        // leak.
        SysFreeString(text);
        check(hr, info, IID_IMSMQQueueInfo2);
    }
    // Reads back the path name last set, so after a fallback the messages show the private form,
    // such as ".\private$\Orders" for the entry "Orders".
    String pathName() {
        IMSMQQueueInfo2* info = queueInfo();
        BSTR text = nullptr;
        check(info->get_PathName(&text), info, IID_IMSMQQueueInfo2);
        String path = String::fromBstr(text);
        SysFreeString(text);
        return path;
    }
    ComPtr<IMSMQQueue2> openQueue(int32_t access) {
        IMSMQQueueInfo2* info = queueInfo();
        ComPtr<IMSMQQueue2> queue;
        // MQ_DENY_NONE leaves the queue open to others, so the application that owns it can go on
        // using it meanwhile.
        check(info->Open(access, MQ_DENY_NONE, queue.put()), info, IID_IMSMQQueueInfo2);
        return queue;
    }
    static void closeQueue(const ComPtr<IMSMQQueue2>& queue) {
        check(Use(queue)->Close(), queue.get(), IID_IMSMQQueue2);
    }

    // Open "<file>" For Binary As #1, Put #1, 1, value, Close #1.
    static void writeRecordFile(const String& file, const Variant& value) {
        Open(file, OpenMode::Binary, 1);
        Put(1, 1, value);
        Close(1);
    }

    // The text both reports give when the queue is not there.
    String notFoundText() { return "Error: The " + pathName() + kNotFoundTail; }

    void Read_Click() {
        const String name = Trim(ctl("Text1").text());
        setPathName(".\\" + name);  // not handled: the run time's report ends the program
        try {
            // Any error from the first open, not just a missing queue, leads to one retry under
            // the private path name. An error from the retry reaches the outer handler.
            try {
                readQueue_ = openQueue(MQ_RECEIVE_ACCESS);
            } catch (const RuntimeError&) {
                setPathName(".\\private$\\" + name);
                readQueue_ = openQueue(MQ_RECEIVE_ACCESS);
            }
            VARIANT none = missingArgument();
            // Receive waits at most 1000 milliseconds. When the time runs out it gives no message
            // rather than an error, which is why received_ is tested separately from the result.
            VARIANT timeout = longArgument(1000);
            // Receive takes the message off the queue, so from here on its content exists only in
            // received_ and in the files written below. The omitted arguments leave the
            // transaction, the destination queue and the body request at their defaults.
            check(readQueue_->Receive(none, none, none, timeout, received_.put()), readQueue_.get(), IID_IMSMQQueue2);
            if (!received_) {
                MsgBox("There are no message in this queue.");
                return;
            }
            VARIANT v;
            check(received_->get_Body(&v), received_.get(), IID_IMSMQMessage2);
            value_ = Variant::fromVARIANT(v);
            // Cleared here because the same VARIANT receives the extension next; value_ keeps its
            // own copy of the body for the file.
            VariantClear(&v);
            writeRecordFile("body.dat", value_);
            check(received_->get_Extension(&v), received_.get(), IID_IMSMQMessage2);
            value_ = Variant::fromVARIANT(v);
            VariantClear(&v);
            writeRecordFile("extension.dat", value_);
            closeQueue(readQueue_);
            MsgBox("Read QC MSMQ message to binary file");
        } catch (const RuntimeError& e) {
            // Runs before the message box, so file number 1 is already free while the report is on
            // screen.
            releaseFile();
            if (e.number() == MQ_ERROR_QUEUE_NOT_FOUND)
                MsgBox(notFoundText());
            else
                MsgBox("Error: " + Hex(e.number()) + ": " + e.description());
        }
    }

    void Write_Click() {
        const String name = Trim(ctl("Text1").text());
        try {
            // A failure of either first step is retried once with the private path name.
            try {
                // Unlike in Read_Click, setting the path name is inside the handlers, so its
                // failure also leads to the private name and, after that, to a report.
                setPathName(".\\" + name);
                writeQueue_ = openQueue(MQ_SEND_ACCESS);
            } catch (const RuntimeError&) {
                setPathName(".\\private$\\" + name);
                writeQueue_ = openQueue(MQ_SEND_ACCESS);
            }

            Open("body.dat", OpenMode::Binary, 1);
            // Opening for Binary creates a file that is not there, so a length of 0 covers both a
            // missing and an empty body file.
            if (LOF(1) == 0) {
                MsgBox("There is no body file to read from.");
                Close(1);
                return;
            }
            Get(1, 1, value_);
            Close(1);
            // The message object is made once and kept; later clicks overwrite its body and
            // extension.
            if (!toSend_) toSend_ = New<IMSMQMessage2>(CLSID_MSMQMessage);
            // The body must be handed to the message before the next Get, which replaces value_
            // with the extension.
            setMessageValue(&IMSMQMessage2::put_Body);

            Open("extension.DAT", OpenMode::Binary, 1);
            Get(1, 1, value_);
            Close(1);
            setMessageValue(&IMSMQMessage2::put_Extension);

            // Send takes its destination as an IDispatch, so the open queue is asked for that
            // interface once, ahead of the loop.
            ComPtr<IDispatch> destination = Set<IDispatch>(writeQueue_);
            // Each Send puts a separate message into the queue, so one message object with
            // unchanged properties yields five equal messages.
            for (int i = 1; i <= 5; ++i) {
                VARIANT none = missingArgument();
                check(toSend_->Send(destination.get(), none), toSend_.get(), IID_IMSMQMessage2);
            }
            closeQueue(writeQueue_);
            MsgBox("Wrote 5 QC MSMQ messages to the " + pathName());
        } catch (const RuntimeError& e) {
            releaseFile();
            if (e.number() == MQ_ERROR_QUEUE_NOT_FOUND)
                MsgBox(notFoundText());
            else if (e.number() == MQ_ERROR_TRANSACTION_USAGE)
                MsgBox("You are trying to write to a transactional queue. \r\n"
                       "An Application progam (.EXE) cannot read from such queues since it \r\n"
                       "does not have an transaction associated with it.");
            else
                MsgBox("Could not open queue: " + Hex(e.number()) + ": " + e.description());
        }
    }

    // Copies value_ into the property whose setter is passed in, so body and extension share one
    // path. The temporary VARIANT is cleared before check() can throw.
    void setMessageValue(HRESULT (IMSMQMessage2::*property)(VARIANT)) {
        VARIANT v;
        value_.toVARIANT(&v);
        HRESULT hr = (toSend_.get()->*property)(v);
        VariantClear(&v);
        check(hr, toSend_.get(), IID_IMSMQMessage2);
    }

    // A click that fails while a data file is open leaves it closed, so that later clicks can open it.
    static void releaseFile() {
        // Called from within the catch handlers: an error from Close is swallowed here, otherwise
        // it would escape in place of the report about the original failure.
        try {
            Close(1);
        } catch (const RuntimeError&) {
        }
    }

    ComPtr<IMSMQQueueInfo2> qinfo_;
    ComPtr<IMSMQQueue2> readQueue_;
    ComPtr<IMSMQQueue2> writeQueue_;
    ComPtr<IMSMQMessage2> received_;
    ComPtr<IMSMQMessage2> toSend_;
    // Holds the body first and then the extension, in both directions.
    Variant value_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<DepotlineFrm>(argc, argv); }
