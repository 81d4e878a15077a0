// A loopback server standing in for an outside service.
import { once } from "node:events";
import { createServer } from "node:http";

// Its origin, and a close that first ends open connections: the window keeps its fetches
// alive, which would otherwise hold the close until they time out.
export async function serveLoopback(handler) {
  const server = createServer(handler);
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: async () => {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
