// Runs several Picard tools one after another in one JVM: a start of Picard
// costs a few processor seconds before it reads its input, more than the
// tools take on the test data.
//
//     java -cp picard.jar PicardBatch.java JOBS
//
// JOBS holds one tool a line: its name and its arguments, separated by tabs.
// Stops at the first tool that fails, naming it; exit status 1.

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

public class PicardBatch extends picard.cmdline.PicardCommandLine {
    public static void main(String[] args) {
        try {
            for (String line : Files.readAllLines(Path.of(args[0]))) {
                if (line.isEmpty()) continue;
                String[] tool = line.split("\t");
                System.out.println("PicardBatch: " + String.join(" ", tool));
                System.out.flush();
                if (new PicardBatch().instanceMain(tool) != 0) {
                    System.err.println("PicardBatch: " + tool[0] + " failed");
                    System.exit(1);
                }
            }
        } catch (IOException e) {
            System.err.println("PicardBatch: " + e);
            System.exit(1);
        }
        System.exit(0);
    }
}
